#pragma once

#include "common/tls.h"

#include <chrono>

namespace orvex::devnet {

// A client endpoint that opens each stream's loopback target itself: no agent
// and no second TLS leg. scripts/bench measures the local proxy against it.
asio::awaitable<void> serveDirectExit(asio::ip::tcp::acceptor &acceptor, asio::ssl::context &tls,
                                      std::chrono::milliseconds handshakeLimit);

} // namespace orvex::devnet
