// orvex-agent: the sharing agent. Offers this device's connection to the
// relay's contributor endpoint and opens the streams the relay assigns.
#include "agent/sharing_agent.h"
#include "common/log.h"
#include "common/relay_protocol.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>

using namespace orvex::companion;

namespace {

#ifdef ORVEX_COMPANION_DEVELOPMENT_SWITCHES
constexpr bool kDevelopmentSwitches = true;
#else
constexpr bool kDevelopmentSwitches = false;
#endif

// The local test network gives each exit its own loopback address.
constexpr char kBindAddressVariable[] = "ORVEX_AGENT_BIND_ADDRESS";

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

// The local test network shortens the longest pause between reconnects and
// the keepalive interval.
constexpr char kLongestRetryVariable[] = "ORVEX_AGENT_LONGEST_RETRY_MS";
constexpr char kKeepaliveVariable[] = "ORVEX_AGENT_KEEPALIVE_MS";

std::chrono::milliseconds millisecondsFromEnvironment(const char *variable, std::chrono::milliseconds fallback,
                                                      std::chrono::milliseconds shortest,
                                                      std::chrono::milliseconds longest)
{
    const char *value = std::getenv(variable);
    if (!value || !*value)
        return fallback;
    char *end = nullptr;
    const unsigned long milliseconds = std::strtoul(value, &end, 10);
    if (*end != '\0' || milliseconds < static_cast<unsigned long>(shortest.count())
        || milliseconds > static_cast<unsigned long>(longest.count()))
        throw UsageError(std::string(variable) + " is not a number of milliseconds from "
                         + std::to_string(shortest.count()) + " to " + std::to_string(longest.count()));
    return std::chrono::milliseconds(milliseconds);
}

unsigned int parseCount(const std::string &text)
{
    char *end = nullptr;
    const unsigned long count = std::strtoul(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || count > orvex::relay::kMaxConnectionsLimit)
        throw UsageError("invalid -max-connections=" + text);
    return static_cast<unsigned int>(count);
}

} // namespace

int main(int argc, char **argv)
{
    std::signal(SIGPIPE, SIG_IGN);
    try {
        const CommandLine options(argc, argv, {"server", "ca", "allowed-ports", "max-connections", "accept-sharing"});
        if (!options.flag("accept-sharing"))
            throw UsageError("sharing was not accepted (-accept-sharing is missing)");
        SharingAgentSettings settings;
        settings.server = parseHostPort(options.required("server"));
        settings.token = deviceTokenFromEnvironment();
        settings.maxConnections = parseCount(options.value("max-connections").value_or("0"));
        bool allowLocal = false;
        if (kDevelopmentSwitches) {
            settings.bindAddress = bindAddressFromEnvironment();
            settings.longestRetry = millisecondsFromEnvironment(kLongestRetryVariable, settings.longestRetry,
                                                                std::chrono::milliseconds(1),
                                                                std::chrono::milliseconds(600000));
            settings.keepalive = millisecondsFromEnvironment(kKeepaliveVariable, settings.keepalive,
                                                             orvex::relay::kShortestKeepalive,
                                                             orvex::relay::kLongestKeepalive);
            settings.firstRetry = std::min(settings.firstRetry, settings.longestRetry);
            const char *allowLocalValue = std::getenv(kAllowLocalDestinationsVariable);
            allowLocal = allowLocalValue && std::strcmp(allowLocalValue, "1") == 0;
        }
        DestinationPolicy policy(parsePortList(options.value("allowed-ports").value_or("80,443")), allowLocal);

        asio::io_context io(1);
        asio::ssl::context tls = clientContext(options.required("ca"));
        SharingAgent agent(tls, settings, policy);
        int exitCode = 0;
        asio::co_spawn(io, agent.run(), [&](std::exception_ptr failure, std::string reason) {
            if (failure)
                reason = "internal error";
            logLine("sharing stopped: " + reason);
            exitCode = 3;
            io.stop();
        });
        asio::signal_set stop(io, SIGTERM, SIGINT);
        stop.async_wait([&](const std::error_code &, int) { io.stop(); });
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
