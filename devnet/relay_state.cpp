/*
 * Keeps the relay's in-memory state. It holds registered devices, which persist to an optional
 * JSON state file; connected exit agents, which exist only while connected; and a queued writer
 * for control lines. Devices are found by either token, and agents are numbered on arrival and
 * picked for sessions by place and load. removeAgent fails the pending streams still waiting on
 * that agent.
 */
#include "relay_state.h"

#include <nlohmann/json.hpp>
#include <openssl/rand.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <stdexcept>

namespace orvex::devnet {

// Lines queue in order. Only a send that finds no drain running starts one; later sends just
// append while it runs.
void ControlChannel::send(std::string line)
{
    m_queue.push_back(std::move(line));
    if (!m_writing) {
        m_writing = true;
        asio::co_spawn(m_stream->get_executor(), drain(shared_from_this()), asio::detached);
    }
}

// self keeps the channel alive through the drain. Each line is written whole and popped only
// afterwards, so lines reach the stream one at a time in send order.
asio::awaitable<void> ControlChannel::drain(std::shared_ptr<ControlChannel> self)
{
    try {
        while (!self->m_queue.empty()) {
            const std::string line = self->m_queue.front();
            co_await asio::async_write(*self->m_stream, asio::buffer(line), asio::use_awaitable);
            self->m_queue.pop_front();
        }
    } catch (const std::exception &) {
        self->close();
    }
    self->m_writing = false;
}

std::string randomToken()
{
    unsigned char bytes[32];
    if (RAND_bytes(bytes, sizeof bytes) != 1)
        throw std::runtime_error("no random bytes");
    static const char digits[] = "0123456789abcdef";
    std::string text;
    // 32 random bytes become 64 lowercase hex digits, high nibble first, so byte 0xa5 gives "a5".
    for (unsigned char byte : bytes) {
        text += digits[byte >> 4];
        text += digits[byte & 15];
    }
    return text;
}

RelayState::RelayState(DevnetConfig config, std::optional<std::string> stateFile)
    : m_config(std::move(config)), m_stateFile(std::move(stateFile))
{
    if (!m_stateFile)
        return;
    std::ifstream file(*m_stateFile);
    // A named but absent state file starts the relay with no devices; the first save creates the
    // file.
    if (!file)
        return;
    const nlohmann::json root = nlohmann::json::parse(file, nullptr, false);
    // An existing file that is not an object with a "devices" array stops startup, unparsable text
    // included. Missing fields in an entry default to empty or false.
    if (!root.is_object() || !root.contains("devices") || !root["devices"].is_array())
        throw std::runtime_error(*m_stateFile + " is not a relay state file");
    for (const nlohmann::json &device : root["devices"])
        m_devices.push_back({device.value("consumer_token", ""), device.value("contributor_token", ""),
                             device.value("device_name", ""), device.value("consent_accepted", false)});
}

Device *RelayState::deviceByConsumerToken(const std::string &token)
{
    const auto found = std::find_if(m_devices.begin(), m_devices.end(),
                                    [&](const Device &device) { return sameToken(token, device.consumerToken); });
    return found == m_devices.end() ? nullptr : &*found;
}

Device *RelayState::deviceByContributorToken(const std::string &token)
{
    const auto found = std::find_if(m_devices.begin(), m_devices.end(),
                                    [&](const Device &device) { return sameToken(token, device.contributorToken); });
    return found == m_devices.end() ? nullptr : &*found;
}

Device &RelayState::registerDevice(const std::string &deviceName)
{
    m_devices.push_back({randomToken(), randomToken(), deviceName, false});
    return m_devices.back();
}

void RelayState::save() const
{
    if (!m_stateFile)
        return;
    nlohmann::json devices = nlohmann::json::array();
    for (const Device &device : m_devices)
        devices.push_back({{"consumer_token", device.consumerToken},
                           {"contributor_token", device.contributorToken},
                           {"device_name", device.deviceName},
                           {"consent_accepted", device.consentAccepted}});
    // The text goes to a ".partial" file, is flushed to disk and is renamed over the target, so
    // the state file holds either the old content or the new content, whole.
    const std::string partial = *m_stateFile + ".partial";
    const std::string text = nlohmann::json{{"devices", devices}}.dump(2) + "\n";
    // The file holds every device's tokens: created for its owner alone, never widened later.
    ::unlink(partial.c_str());
    // The unlink lets O_EXCL create a fresh file even after an interrupted save left one behind.
    const int descriptor = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (descriptor < 0)
        throw std::runtime_error("cannot write " + partial);
    const bool written = ::write(descriptor, text.data(), text.size()) == static_cast<ssize_t>(text.size())
                      && ::fsync(descriptor) == 0;
    if (::close(descriptor) != 0 || !written)
        throw std::runtime_error("cannot write " + partial);
    if (std::rename(partial.c_str(), m_stateFile->c_str()) != 0)
        throw std::runtime_error("cannot replace " + *m_stateFile);
}

std::shared_ptr<ConnectedAgent> RelayState::addAgent(ConnectedAgent agent)
{
    // Ids only grow, so an agent that reconnects gets a new id, and removing its old entry cannot
    // touch the new one.
    agent.id = m_nextAgentId++;
    auto shared = std::make_shared<ConnectedAgent>(std::move(agent));
    m_agents[shared->id] = shared;
    return shared;
}

void RelayState::removeAgent(std::uint64_t id)
{
    m_agents.erase(id);
    for (auto &[streamId, stream] : pending) {
        // Only streams for this agent that have neither data nor a failure yet are failed, and
        // cancelling answered ends their wait with this message set.
        if (stream->agentId == id && !stream->data && stream->failure.empty()) {
            stream->failure = "the exit went away";
            stream->answered.cancel();
        }
    }
}

std::vector<std::shared_ptr<ConnectedAgent>> RelayState::exitsFor(const std::string &consumerToken) const
{
    std::vector<std::shared_ptr<ConnectedAgent>> exits;
    // An exit with no owner is listed to everyone; an owned exit is hidden only from its owner.
    for (const auto &[id, agent] : m_agents)
        if (agent->ownerConsumerToken.empty() || agent->ownerConsumerToken != consumerToken)
            exits.push_back(agent);
    return exits;
}

std::shared_ptr<ConnectedAgent> RelayState::route(const std::string &consumerToken, const std::string &country,
                                                  const std::string &city) const
{
    std::shared_ptr<ConnectedAgent> chosen;
    for (const auto &agent : exitsFor(consumerToken)) {
        if (agent->network.countryCode != country || (!city.empty() && agent->network.city != city))
            continue;
        // A maxConnections of 0 means no cap, and an empty city matches any city. Example: A,
        // capped at 2 with 2 sessions, is skipped, and B with 5 is taken over C with 7; on a tie
        // the first one found stays.
        if (agent->maxConnections != 0 && agent->activeSessions >= agent->maxConnections)
            continue;
        // The least busy exit of the place.
        if (!chosen || agent->activeSessions < chosen->activeSessions)
            chosen = agent;
    }
    return chosen;
}

bool RelayState::sharing(const Device &device) const
{
    // A device counts as sharing while any connected agent carries its contributor token.
    return std::any_of(m_agents.begin(), m_agents.end(),
                       [&](const auto &entry) { return entry.second->token == device.contributorToken; });
}

} // namespace orvex::devnet
