#pragma once

#include "client/client_limits.h"
#include "client/relay_dialer.h"

namespace orvex::companion {

// One SOCKS5 connection (RFC 1928): no authentication, CONNECT only, IPv4,
// IPv6 and domain addresses. The stream goes through the relay. A
// connection beyond the ceiling gets reply 1 (general failure) to its request.
asio::awaitable<void> serveSocks5(std::unique_ptr<TcpSocket> client, RelayDialer &dialer, const ClientLimits &limits,
                                  Occupancy &occupancy);

} // namespace orvex::companion
