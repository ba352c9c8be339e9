#pragma once

#include "common/tls.h"
#include "devnet_config.h"
#include "token_compare.h"

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orvex::devnet {

struct Device
{
    std::string consumerToken;
    std::string contributorToken;
    std::string deviceName;
    bool consentAccepted = false;
};

// An agent's control connection. Lines from several client streams may be
// due at once; they are written one after the other.
class ControlChannel : public std::enable_shared_from_this<ControlChannel>
{
public:
    explicit ControlChannel(std::unique_ptr<companion::TlsStream> stream) : m_stream(std::move(stream)) {}
    companion::TlsStream &stream() { return *m_stream; }
    void send(std::string line);
    void close() { companion::closeStream(*m_stream); }

private:
    static asio::awaitable<void> drain(std::shared_ptr<ControlChannel> self);

    std::unique_ptr<companion::TlsStream> m_stream;
    std::deque<std::string> m_queue;
    bool m_writing = false;
};

struct ConnectedAgent
{
    std::uint64_t id = 0;
    std::string token;
    std::string ownerConsumerToken;   // empty for the network's own exits
    std::string exitId;
    NetworkEntry network;
    unsigned int maxConnections = 0;
    unsigned int activeSessions = 0;
    std::shared_ptr<ControlChannel> control;
};

// A client stream waiting for its agent's data connection.
struct PendingStream
{
    explicit PendingStream(asio::any_io_executor executor) : answered(executor) {}
    std::uint64_t agentId = 0;
    std::string agentToken;
    asio::steady_timer answered;   // cancelled when the agent has answered
    std::unique_ptr<companion::TlsStream> data;
    std::string dataBuffered;
    std::string failure;
};

// What the relay knows: registered devices (kept in a state file, readable by
// its owner only, so that a restarted relay still knows them), connected
// agents and streams in flight.
class RelayState
{
public:
    RelayState(DevnetConfig config, std::optional<std::string> stateFile);

    const DevnetConfig &config() const { return m_config; }

    Device *deviceByConsumerToken(const std::string &token);
    Device *deviceByContributorToken(const std::string &token);
    Device &registerDevice(const std::string &deviceName);
    void save() const;

    std::shared_ptr<ConnectedAgent> addAgent(ConnectedAgent agent);
    void removeAgent(std::uint64_t id);
    // Agents a device may use as exits: every connected agent but its own.
    std::vector<std::shared_ptr<ConnectedAgent>> exitsFor(const std::string &consumerToken) const;
    std::shared_ptr<ConnectedAgent> route(const std::string &consumerToken, const std::string &country,
                                          const std::string &city) const;
    bool sharing(const Device &device) const;

    std::map<std::string, std::shared_ptr<PendingStream>> pending;
    bool requireUpdate = false;

private:
    DevnetConfig m_config;
    std::optional<std::string> m_stateFile;
    std::vector<Device> m_devices;
    std::map<std::uint64_t, std::shared_ptr<ConnectedAgent>> m_agents;
    std::uint64_t m_nextAgentId = 1;
};

// 32 random bytes as hexadecimal text: tokens and stream ids.
std::string randomToken();

} // namespace orvex::devnet
