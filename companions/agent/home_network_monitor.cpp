/*
 * Keeps the policy's picture of the home network current by reading interface addresses, adding
 * NAT64 prefixes from a bounded DNS lookup, and handing the result to the policy. readNow does one
 * read; start then hooks the watch and spawns rereadForever to repeat it. The watch callback and
 * the loop share m_changed and m_wake: the callback flags a change and cancels the timer, and the
 * flag picks the next wait.
 */
#include "agent/home_network_monitor.h"

#include "agent/nat64_prefix.h"
#include "common/log.h"
#include "common/stream_deadline.h"

namespace orvex::companion {

// The policy is held by reference, so it must outlive the monitor; the timer runs on the same
// executor as the reads and the watch callback.
HomeNetworkMonitor::HomeNetworkMonitor(asio::any_io_executor executor, DestinationPolicy &policy,
                                       std::unique_ptr<InterfaceSource> source, std::unique_ptr<InterfaceWatch> watch,
                                       Durations durations)
    : m_executor(executor)
    , m_policy(policy)
    , m_source(std::move(source))
    , m_watch(std::move(watch))
    , m_durations(durations)
    , m_wake(executor)
{
}

asio::awaitable<std::vector<NetworkPrefix>> HomeNetworkMonitor::discoverNat64()
{
    asio::ip::tcp::resolver resolver(m_executor);
    // When discovery elapses the timer cancels the resolver, so the awaited resolve ends with an
    // error and no prefix is found.
    asio::steady_timer limit(m_executor, m_durations.discovery);
    limit.async_wait([&resolver](const std::error_code &error) {
        if (!error)
            resolver.cancel();
    });
    std::vector<asio::ip::address_v6> answers;
    std::error_code error;
    const auto results = co_await resolver.async_resolve(asio::ip::tcp::v6(), kNat64DiscoveryName, "",
                                                         asio::redirect_error(asio::use_awaitable, error));
    limit.cancel();
    // On any error, timeout included, answers stays empty and no prefix results; IPv4-mapped
    // answers are dropped.
    if (!error)
        for (const auto &entry : results)
            if (entry.endpoint().address().is_v6() && !entry.endpoint().address().to_v6().is_v4_mapped())
                answers.push_back(entry.endpoint().address().to_v6());
    co_return nat64PrefixesFrom(answers);
}

asio::awaitable<void> HomeNetworkMonitor::readNow()
{
    HomeNetwork home;
    try {
        home = HomeNetwork::fromInterfaces(m_source->read());
    } catch (const std::exception &error) {
        // Sharing goes on with what was known before; the next read may succeed.
        logLine(std::string("home network not read: ") + error.what());
        co_return;
    }
    home.nat64Prefixes = co_await discoverNat64();
    logLine("home network read: " + std::to_string(home.ownAddresses.size()) + " addresses, "
            + std::to_string(home.onLinkPrefixes.size()) + " on-link prefixes, "
            + std::to_string(home.nat64Prefixes.size()) + " NAT64 prefixes");
    m_policy.setHomeNetwork(std::move(home));
}

void HomeNetworkMonitor::start()
{
    if (m_watch)
        m_watch->start([this] {
            m_changed = true;
            m_wake.cancel();
        });
    asio::co_spawn(m_executor, rereadForever(), asio::detached);
}

asio::awaitable<void> HomeNetworkMonitor::rereadForever()
{
    for (;;) {
        // Example: notices at 0, 200 and 400 ms each cancel the wait and restart a 500 ms settle,
        // so one read follows at about 900 ms; with no notice the loop waits the full reread.
        m_wake.expires_after(m_changed ? m_durations.settle : m_durations.reread);
        std::error_code error;
        co_await m_wake.async_wait(asio::redirect_error(asio::use_awaitable, error));
        // A notice during the settling wait restarts it; the read follows the last one.
        if (error && m_changed)
            continue;
        // Cleared before reading, so a notice that arrives during the read leads to another
        // settled read.
        m_changed = false;
        co_await readNow();
    }
}

} // namespace orvex::companion
