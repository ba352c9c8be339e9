/*
 * Turns on TCP keepalive: after 60 s of silence, six probes 10 s apart, so a peer that has gone
 * away is given up on after about 120 s.
 */
#include "common/tls.h"

#include <netinet/in.h>
#include <netinet/tcp.h>

namespace orvex::companion {

void enableKeepalive(TcpSocket &socket)
{
    using Idle = asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPIDLE>;
    using Interval = asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPINTVL>;
    using Count = asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPCNT>;
    // An option the system refuses leaves its default in place.
    std::error_code ignored;
    socket.set_option(asio::socket_base::keep_alive(true), ignored);
    socket.set_option(Idle(60), ignored);
    socket.set_option(Interval(10), ignored);
    socket.set_option(Count(6), ignored);
}

} // namespace orvex::companion
