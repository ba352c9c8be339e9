#pragma once

#include "client/relay_dialer.h"

namespace orvex::companion {

// One SOCKS5 connection (RFC 1928): no authentication, CONNECT only, IPv4,
// IPv6 and domain addresses. The stream goes through the relay.
asio::awaitable<void> serveSocks5(std::unique_ptr<TcpSocket> client, RelayDialer &dialer);

} // namespace orvex::companion
