#pragma once

#include "agent/destination_policy.h"
#include "common/command_line.h"
#include "common/relay_protocol.h"
#include "common/tls.h"

#include <chrono>
#include <optional>
#include <string>

namespace orvex::companion {

// The most streams one agent carries at once, whatever -max-connections
// says (0 included): each costs the contributor's router a NAT entry and
// this machine two descriptors.
inline constexpr unsigned int kStreamCeiling = 256;
// The most refusals being reported to the relay at once; a relay that sends
// OPENs faster than they can be answered loses the rest (it times them out).
inline constexpr unsigned int kReportCeiling = 32;

struct SharingAgentSettings
{
    HostPort server;
    std::string token;
    unsigned int maxConnections = 0;   // 0: the built-in ceiling
    unsigned int streamCeiling = kStreamCeiling;
    // Where outbound and relay connections leave from (the local test network
    // gives each exit its own loopback address); none: the system chooses.
    std::optional<asio::ip::address> bindAddress;
    std::chrono::milliseconds firstRetry{250};
    std::chrono::milliseconds longestRetry{30000};
    // How often the relay is asked to ping; kMissedKeepalives of them unheard end the connection.
    std::chrono::milliseconds keepalive = relay::kDefaultKeepalive;
    // Opening a destination, and reporting a stream's result to the relay.
    std::chrono::milliseconds connectLimit{10000};
    // A stream that carries nothing either way for this long is closed.
    std::chrono::milliseconds idleLimit{std::chrono::minutes(10)};

    // The streams this agent carries at most.
    unsigned int streamLimit() const;
};

// Keeps a control connection to the relay's contributor endpoint, reconnects
// with back-off when it drops, and opens the streams the relay assigns. The
// marker lines on the error output tell the desktop app whether sharing is active.
class SharingAgent
{
public:
    SharingAgent(asio::ssl::context &tls, SharingAgentSettings settings, DestinationPolicy &policy);

    // Ends only when the relay refuses the contributor; yields the reason.
    asio::awaitable<std::string> run();

private:
    asio::awaitable<void> session();
    // A line from the relay, which must come within the keepalive's silence limit.
    asio::awaitable<std::string> readRelayLine(TlsStream &control, asio::streambuf &buffer);
    asio::awaitable<void> openStream(std::string streamId, std::string host, unsigned short port);
    asio::awaitable<std::unique_ptr<TcpSocket>> connectDestination(std::string host, unsigned short port);
    asio::awaitable<void> report(std::string streamId, std::string result, std::unique_ptr<TcpSocket> destination,
                                 std::shared_ptr<void> slot);

    asio::ssl::context &m_tls;
    SharingAgentSettings m_settings;
    DestinationPolicy &m_policy;
    std::chrono::milliseconds m_retry;
    std::shared_ptr<unsigned int> m_activeStreams = std::make_shared<unsigned int>(0);
    std::shared_ptr<unsigned int> m_reporting = std::make_shared<unsigned int>(0);
};

// The relay turned the contributor down (unknown token, no consent): retrying cannot help.
struct ContributorRefused : std::runtime_error
{
    using std::runtime_error::runtime_error;
};

} // namespace orvex::companion
