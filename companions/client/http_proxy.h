#pragma once

#include "client/client_limits.h"
#include "client/relay_dialer.h"

namespace orvex::companion {

// One HTTP proxy connection: CONNECT host:port (TLS and anything else inside
// a tunnel) or one absolute-form request for plain HTTP. The stream goes
// through the relay. A connection beyond the ceiling is answered 503.
asio::awaitable<void> serveHttpProxy(std::unique_ptr<TcpSocket> client, RelayDialer &dialer, const ClientLimits &limits,
                                     Occupancy &occupancy);

} // namespace orvex::companion
