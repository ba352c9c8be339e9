#include "common/tls.h"

#include <winsock2.h>
#include <mstcpip.h>

namespace orvex::companion {

// SIO_KEEPALIVE_VALS works on every Windows (the TCP_KEEPIDLE options need
// Windows 10 1709); the number of probes is the system's (10).
void enableKeepalive(TcpSocket &socket)
{
    tcp_keepalive settings{};
    settings.onoff = 1;
    settings.keepalivetime = 60 * 1000;
    settings.keepaliveinterval = 10 * 1000;
    DWORD returned = 0;
    ::WSAIoctl(socket.native_handle(), SIO_KEEPALIVE_VALS, &settings, sizeof settings, nullptr, 0, &returned,
               nullptr, nullptr);
}

} // namespace orvex::companion
