#pragma once

#include "relay_state.h"

#include <chrono>

namespace orvex::devnet {

struct TunnelLimits
{
    std::chrono::milliseconds handshake{10000};     // TLS and header block
    std::chrono::milliseconds agentAnswer{15000};   // OPEN until the agent's data connection
};

// The client endpoint: one TLS connection per proxied stream, routed to a
// connected agent of the requested country (and city).
asio::awaitable<void> serveClientEndpoint(asio::ip::tcp::acceptor &acceptor, asio::ssl::context &tls,
                                          RelayState &state, TunnelLimits limits);

// The contributor endpoint: agents' control connections and their data
// connections for single streams.
asio::awaitable<void> serveContributorEndpoint(asio::ip::tcp::acceptor &acceptor, asio::ssl::context &tls,
                                               RelayState &state, TunnelLimits limits);

} // namespace orvex::devnet
