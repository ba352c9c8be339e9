#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace orvex::devnet {

// How the IP information stand-in classifies a network.
struct NetworkEntry
{
    std::string address;        // the loopback address standing for it
    std::string isp;
    std::string country;        // name
    std::string countryCode;    // two letters
    std::string city;
    std::string connection;     // residential | mobile | hosting | proxy
};

// A community exit run by the local network: an agent with its own token
// whose connections leave from its own address.
struct ExitEntry
{
    std::string id;
    std::string token;
    NetworkEntry network;
};

struct DevnetPorts
{
    unsigned short api = 58443;
    unsigned short client = 59443;
    unsigned short contributor = 59444;
    unsigned short info = 58080;
    unsigned short echo = 58444;
};

// The one file that describes the local relay network (devnet/devnet.json).
struct DevnetConfig
{
    std::string relayHost = "localhost";
    DevnetPorts ports;
    std::string consentVersion;
    bool inviteRequired = false;
    std::vector<std::string> inviteCodes;
    std::vector<std::string> bannedDeviceNames;
    NetworkEntry ownNetwork;
    std::vector<ExitEntry> exits;

    static DevnetConfig load(const std::string &path);   // std::runtime_error with the reason
    const NetworkEntry *networkAt(const std::string &address) const;
    const ExitEntry *exitWithToken(const std::string &token) const;
};

} // namespace orvex::devnet
