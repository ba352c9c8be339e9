/*
 * Loads the JSON description of the local relay network into a DevnetConfig and answers two
 * lookups on it: which network entry owns a loopback address, and which exit holds a given token.
 * Each JSON access error is rethrown as std::runtime_error prefixed with the file path.
 */
#include "devnet_config.h"

#include "token_compare.h"

#include <fstream>
#include <stdexcept>

namespace orvex::devnet {

namespace {

// All six keys are required. A missing key or a wrong type throws a json exception, which load
// turns into a runtime_error. An unknown connection kind throws runtime_error directly, so its
// message names the address but not the file.
NetworkEntry readNetwork(const nlohmann::json &entry)
{
    NetworkEntry network;
    network.address = entry.at("address").get<std::string>();
    network.isp = entry.at("isp").get<std::string>();
    network.country = entry.at("country_name").get<std::string>();
    network.countryCode = entry.at("country").get<std::string>();
    network.city = entry.at("city").get<std::string>();
    network.connection = entry.at("connection").get<std::string>();
    if (network.connection != "residential" && network.connection != "mobile" && network.connection != "hosting"
        && network.connection != "proxy")
        throw std::runtime_error("unknown connection \"" + network.connection + "\" for " + network.address);
    return network;
}

std::vector<std::string> readTexts(const nlohmann::json &object, const char *key)
{
    // An absent key gives an empty list; a present value that is not an array of strings throws.
    return object.contains(key) ? object.at(key).get<std::vector<std::string>>() : std::vector<std::string>{};
}

} // namespace

DevnetConfig DevnetConfig::load(const std::string &path)
{
    std::ifstream file(path);
    if (!file)
        throw std::runtime_error("cannot read " + path);
    try {
        const nlohmann::json root = nlohmann::json::parse(file);
        DevnetConfig config;
        config.relayHost = root.at("relay_host").get<std::string>();
        const nlohmann::json &ports = root.at("ports");
        config.ports = {ports.at("api").get<unsigned short>(), ports.at("client").get<unsigned short>(),
                        ports.at("contributor").get<unsigned short>(), ports.at("info").get<unsigned short>(),
                        ports.at("echo").get<unsigned short>()};
        config.consentVersion = root.at("consent_version").get<std::string>();
        // Only invite_required may be absent, and it defaults to false. relay_host, all five
        // ports, consent_version, own_network and exits must be present.
        config.inviteRequired = root.value("invite_required", false);
        config.inviteCodes = readTexts(root, "invite_codes");
        config.bannedDeviceNames = readTexts(root, "banned_device_names");
        config.ownNetwork = readNetwork(root.at("own_network"));
        for (const nlohmann::json &exit : root.at("exits"))
            config.exits.push_back({exit.at("id").get<std::string>(), exit.at("token").get<std::string>(),
                                    readNetwork(exit)});
        return config;
    } catch (const nlohmann::json::exception &error) {
        throw std::runtime_error(path + ": " + error.what());
    }
}

const NetworkEntry *DevnetConfig::networkAt(const std::string &address) const
{
    // The own network is checked before the exits, so an address listed twice resolves to it. An
    // unknown address gives null.
    if (ownNetwork.address == address)
        return &ownNetwork;
    for (const ExitEntry &exit : exits)
        if (exit.network.address == address)
            return &exit.network;
    return nullptr;
}

const ExitEntry *DevnetConfig::exitWithToken(const std::string &token) const
{
    for (const ExitEntry &exit : exits)
        if (sameToken(token, exit.token))
            return &exit;
    return nullptr;
}

} // namespace orvex::devnet
