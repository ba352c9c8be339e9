#pragma once

#include "agent/destination_policy.h"
#include "common/command_line.h"
#include "common/relay_protocol.h"
#include "common/tls.h"

#include <chrono>
#include <optional>
#include <string>

namespace orvex::companion {

struct SharingAgentSettings
{
    HostPort server;
    std::string token;
    unsigned int maxConnections = 0;   // 0: no limit
    // Where outbound and relay connections leave from (the local test network
    // gives each exit its own loopback address); none: the system chooses.
    std::optional<asio::ip::address> bindAddress;
    std::chrono::milliseconds firstRetry{250};
    std::chrono::milliseconds longestRetry{30000};
    // How often the relay is asked to ping; kMissedKeepalives of them unheard end the connection.
    std::chrono::milliseconds keepalive = relay::kDefaultKeepalive;
};

// Keeps a control connection to the relay's contributor endpoint, reconnects
// with back-off when it drops, and opens the streams the relay assigns. The
// marker lines on the error output tell the desktop app whether sharing is active.
class SharingAgent
{
public:
    SharingAgent(asio::ssl::context &tls, SharingAgentSettings settings, DestinationPolicy policy);

    // Ends only when the relay refuses the contributor; yields the reason.
    asio::awaitable<std::string> run();

private:
    asio::awaitable<void> session();
    // A line from the relay, which must come within the keepalive's silence limit.
    asio::awaitable<std::string> readRelayLine(TlsStream &control, asio::streambuf &buffer);
    asio::awaitable<void> openStream(std::string streamId, std::string host, unsigned short port);
    asio::awaitable<std::unique_ptr<TcpSocket>> connectDestination(std::string host, unsigned short port);

    asio::ssl::context &m_tls;
    SharingAgentSettings m_settings;
    DestinationPolicy m_policy;
    std::chrono::milliseconds m_retry;
    std::shared_ptr<unsigned int> m_activeStreams = std::make_shared<unsigned int>(0);
};

// The relay turned the contributor down (unknown token, no consent): retrying cannot help.
struct ContributorRefused : std::runtime_error
{
    using std::runtime_error::runtime_error;
};

} // namespace orvex::companion
