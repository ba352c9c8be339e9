#pragma once

#include "client/relay_dialer.h"

namespace orvex::companion {

// One HTTP proxy connection: CONNECT host:port (TLS and anything else inside
// a tunnel) or one absolute-form request for plain HTTP. The stream goes
// through the relay.
asio::awaitable<void> serveHttpProxy(std::unique_ptr<TcpSocket> client, RelayDialer &dialer);

} // namespace orvex::companion
