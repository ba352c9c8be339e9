#pragma once

#include "agent/destination_policy.h"
#include "agent/interface_source.h"

#include <asio.hpp>

#include <chrono>
#include <memory>

namespace orvex::companion {

// Keeps the policy's picture of the home network current: read when sharing
// starts, again shortly after each change notice, and on a timer as the
// floor (a notice can be lost, and some systems give none). Each read also
// looks for the local network's NAT64 prefix (RFC 7050).
class HomeNetworkMonitor
{
public:
    struct Durations
    {
        std::chrono::milliseconds settle{500};        // a burst of notices makes one re-read
        std::chrono::milliseconds reread{300000};     // the floor
        std::chrono::milliseconds discovery{5000};    // the NAT64 lookup
    };

    HomeNetworkMonitor(asio::any_io_executor executor, DestinationPolicy &policy, std::unique_ptr<InterfaceSource> source,
                       std::unique_ptr<InterfaceWatch> watch, Durations durations);

    // The first read; sharing starts after it.
    asio::awaitable<void> readNow();
    // Re-reads on notices and on the timer from now on.
    void start();

private:
    asio::awaitable<void> rereadForever();
    asio::awaitable<std::vector<NetworkPrefix>> discoverNat64();

    asio::any_io_executor m_executor;
    DestinationPolicy &m_policy;
    std::unique_ptr<InterfaceSource> m_source;
    std::unique_ptr<InterfaceWatch> m_watch;
    Durations m_durations;
    asio::steady_timer m_wake;
    bool m_changed = false;
};

} // namespace orvex::companion
