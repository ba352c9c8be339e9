// orvex-agent: the sharing agent. Offers this device's connection to the
// relay's contributor endpoint and opens the streams the relay assigns.
#include "agent/home_network_monitor.h"
#include "agent/sharing_agent.h"
#include "common/descriptor_limit.h"
#include "common/development_switches.h"
#include "common/end_request.h"
#include "common/log.h"
#include "common/process_start.h"
#include "common/relay_protocol.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>

using namespace orvex::companion;

namespace {

// The local test network gives each exit its own loopback address.
constexpr char kBindAddressVariable[] = "ORVEX_AGENT_BIND_ADDRESS";

// Unset or empty means no bind address; a value that does not parse as an IPv4 or IPv6 address
// throws UsageError, which main turns into exit code 2.
std::optional<asio::ip::address> bindAddressFromEnvironment()
{
    const char *value = std::getenv(kBindAddressVariable);
    if (!value || !*value)
        return std::nullopt;
    std::error_code error;
    const asio::ip::address address = asio::ip::make_address(value, error);
    if (error)
        throw UsageError(std::string(kBindAddressVariable) + " is not an IP address");
    return address;
}

// The local test network and the tests shorten the longest pause between
// reconnects, the keepalive interval and the stream limits.
constexpr char kLongestRetryVariable[] = "ORVEX_AGENT_LONGEST_RETRY_MS";
constexpr char kKeepaliveVariable[] = "ORVEX_AGENT_KEEPALIVE_MS";
constexpr char kConnectLimitVariable[] = "ORVEX_AGENT_CONNECT_MS";
constexpr char kIdleLimitVariable[] = "ORVEX_AGENT_IDLE_MS";
constexpr char kStreamCeilingVariable[] = "ORVEX_AGENT_STREAM_CEILING";
// 0: no NAT64 lookup, so the tests' agents ask no name server outside the machine.
constexpr char kNat64LookupVariable[] = "ORVEX_AGENT_NAT64_LOOKUP_MS";

// Parses -max-connections as a decimal count: empty text, trailing characters or a value above
// kMaxConnectionsLimit throw UsageError; 0, the default, leaves the limit to the stream ceiling.
unsigned int parseCount(const std::string &text)
{
    char *end = nullptr;
    const unsigned long count = std::strtoul(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || count > orvex::relay::kMaxConnectionsLimit)
        throw UsageError("invalid -max-connections=" + text);
    return static_cast<unsigned int>(count);
}

// Each variable may only move its setting inside the range given; connectLimit and idleLimit take
// their defaults as the upper bound, so they can only be shortened.
void applyDevelopmentSwitches(SharingAgentSettings &settings)
{
    using std::chrono::milliseconds;
    settings.bindAddress = bindAddressFromEnvironment();
    settings.longestRetry =
        millisecondsFromEnvironment(kLongestRetryVariable, settings.longestRetry, milliseconds(1), milliseconds(600000));
    settings.keepalive = millisecondsFromEnvironment(kKeepaliveVariable, settings.keepalive,
                                                     orvex::relay::kShortestKeepalive, orvex::relay::kLongestKeepalive);
    // Runs after longestRetry is read so the first pause never exceeds the longest, e.g. a longest
    // retry of 100 ms pulls a larger first retry down to 100 ms.
    settings.firstRetry = std::min(settings.firstRetry, settings.longestRetry);
    settings.connectLimit =
        millisecondsFromEnvironment(kConnectLimitVariable, settings.connectLimit, milliseconds(1), settings.connectLimit);
    settings.idleLimit =
        millisecondsFromEnvironment(kIdleLimitVariable, settings.idleLimit, milliseconds(1), settings.idleLimit);
    settings.streamCeiling = countFromEnvironment(kStreamCeilingVariable, settings.streamCeiling, kStreamCeiling);
}

HomeNetworkMonitor::Durations homeNetworkDurations()
{
    HomeNetworkMonitor::Durations durations;
    // Without development switches the lookup uses the default duration.
    if (kDevelopmentSwitches)
        durations.discovery = millisecondsFromEnvironment(kNat64LookupVariable, durations.discovery,
                                                          std::chrono::milliseconds(0), durations.discovery);
    return durations;
}

} // namespace

int main(int argc, char **argv)
{
    try {
        const CommandLine options(beginProcess(argc, argv),
                                  {"server", "ca", "allowed-ports", "max-connections", "accept-sharing"});
        if (!options.flag("accept-sharing"))
            throw UsageError("sharing was not accepted (-accept-sharing is missing)");
        SharingAgentSettings settings;
        settings.server = parseHostPort(options.required("server"));
        settings.token = deviceTokenFromEnvironment();
        settings.maxConnections = parseCount(options.value("max-connections").value_or("0"));
        bool allowLocal = false;
        if (kDevelopmentSwitches) {
            applyDevelopmentSwitches(settings);
            const char *allowLocalValue = std::getenv(kAllowLocalDestinationsVariable);
            // Only the exact value 1 allows local destinations; any other value leaves them
            // refused.
            allowLocal = allowLocalValue && std::strcmp(allowLocalValue, "1") == 0;
        }
        // Each stream holds two descriptors: take all the system allows this user.
        raiseDescriptorLimit();
        // Without -allowed-ports only 80 and 443 are allowed. The policy is built before the
        // monitor and the agent that hold it by reference, and outlives both.
        DestinationPolicy policy(parsePortList(options.value("allowed-ports").value_or("80,443")), allowLocal);

        // Handlers run on the thread that calls io.run below.
        asio::io_context io(1);
        asio::ssl::context tls = clientContext(options.required("ca"));
        // The watch may be null where the system gives no notices; the monitor then relies on its
        // timer alone.
        HomeNetworkMonitor home(io.get_executor(), policy, systemInterfaceSource(),
                                systemInterfaceWatch(io.get_executor()), homeNetworkDurations());
        SharingAgent agent(tls, settings, policy);
        int exitCode = 0;
        auto share = [&]() -> asio::awaitable<std::string> {
            // No stream is opened before the home network is known.
            co_await home.readNow();
            home.start();
            co_return co_await agent.run();
        };
        // Runs once share ends, by return or by exception; either way the exit code becomes 3 and
        // io stops.
        asio::co_spawn(io, share(), [&](std::exception_ptr failure, std::string reason) {
            if (failure)
                reason = "internal error";
            logLine("sharing stopped: " + reason);
            exitCode = 3;
            io.stop();
        });
        // An end request stops io without touching exitCode, so the process then exits with 0.
        const EndRequest end(io, [&io] { io.stop(); });
        io.run();
        return exitCode;
    } catch (const UsageError &error) {
        logLine(std::string("sharing stopped: ") + error.what());
        return 2;
    } catch (const std::exception &error) {
        logLine(std::string("sharing stopped: ") + error.what());
        return 1;
    }
}
