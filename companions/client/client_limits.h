#pragma once

#include <chrono>
#include <memory>

namespace orvex::companion {

// What one local program may hold of the local proxy. Every limit is a
// constant here; development builds let the tests shorten them.
struct ClientLimits
{
    // The SOCKS5 greeting and request, or the HTTP request head.
    std::chrono::milliseconds handshake{10000};
    // The relay's TLS handshake.
    std::chrono::milliseconds relayHandshake{10000};
    // The relay's status line; it waits up to 15 s for the exit itself.
    std::chrono::milliseconds relayAnswer{20000};
    // A stream that carries nothing either way for this long is closed.
    std::chrono::milliseconds idle{std::chrono::minutes(10)};
    // Streams at once; a newcomer beyond it is refused politely.
    unsigned int maxStreams = 512;
    // Refusals being answered at once; beyond them a newcomer is closed at once.
    unsigned int maxRefusals = 64;
};

// An accepted connection's place: served, or only answered with a refusal
// because the proxy is at its ceiling. The slot is counted until its last
// holder lets go; a stream that is served hands it to its spliced pair.
struct Admission
{
    bool refuseBusy = false;
    std::shared_ptr<void> slot;
};

} // namespace orvex::companion
