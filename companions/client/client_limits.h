#pragma once

#include "common/peer_owner.h"

#include <chrono>
#include <memory>

namespace orvex::companion {

// What one local program may hold of the local proxy. Every limit is a
// constant here; development builds let the tests shorten them.
struct ClientLimits
{
    // The SOCKS5 greeting and request, or the HTTP request head.
    std::chrono::milliseconds handshake{10000};
    // The connection to the relay, and then its TLS handshake.
    std::chrono::milliseconds relayHandshake{10000};
    // The relay's status line; it waits up to 15 s for the exit itself.
    std::chrono::milliseconds relayAnswer{20000};
    // A stream that carries nothing either way for this long is closed.
    std::chrono::milliseconds idle{std::chrono::minutes(10)};
    // Streams at once; a newcomer beyond it is refused politely.
    unsigned int maxStreams = 512;
    // Connections still in their handshake (each bounded by the deadlines
    // above); beyond them a newcomer is closed at once, and accepting goes on.
    unsigned int maxPending = 4096;
    // A peer whose owner the system does not name: refused, except in a
    // development build told so (Wine names no owner of any connection).
    UnknownOwner unownedPeers = UnknownOwner::Refused;
};

// What both listeners hold. A slot counts until its last holder lets go; a
// stream's slot goes with its spliced pair.
class Occupancy
{
public:
    explicit Occupancy(const ClientLimits &limits) : m_limits(limits) {}

    // A newly accepted connection's place, or none when too many are pending.
    std::shared_ptr<void> enterHandshake() { return enter(m_pending, m_limits.maxPending); }
    // A stream's place once its handshake is done, or none at the ceiling.
    std::shared_ptr<void> enterStream() { return enter(m_streams, m_limits.maxStreams); }

private:
    static std::shared_ptr<void> enter(const std::shared_ptr<unsigned int> &count, unsigned int limit)
    {
        if (*count >= limit)
            return nullptr;
        ++*count;
        return std::shared_ptr<void>(count.get(), [count](void *) { --*count; });
    }

    ClientLimits m_limits;
    std::shared_ptr<unsigned int> m_pending = std::make_shared<unsigned int>(0);
    std::shared_ptr<unsigned int> m_streams = std::make_shared<unsigned int>(0);
};

} // namespace orvex::companion
