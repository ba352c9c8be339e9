#pragma once

#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvex::companion {

// Options of the form -name=value or -flag. Anything else, and any name not
// in the accepted list, is refused: a mistyped option must not be ignored.
class CommandLine
{
public:
    // options: the command line after the program's name.
    CommandLine(const std::vector<std::string> &options, const std::vector<std::string> &acceptedNames);

    std::optional<std::string> value(const std::string &name) const;
    std::string required(const std::string &name) const;
    bool flag(const std::string &name) const;

private:
    std::map<std::string, std::optional<std::string>> m_options;
};

struct UsageError : std::runtime_error
{
    using std::runtime_error::runtime_error;
};

struct HostPort
{
    std::string host;
    unsigned short port = 0;
};

// "host:port" or "[v6-address]:port"; the port 1..65535.
HostPort parseHostPort(const std::string &text);
std::string formatHostPort(const std::string &host, unsigned short port);

// "80,443" → {80, 443}; empty items are refused.
std::vector<unsigned short> parsePortList(const std::string &text);

// The device token comes only from the environment, never from the command
// line. Once read it is wiped from the environment: no child inherits it and
// no other process reads it there.
inline constexpr char kDeviceTokenVariable[] = "ORVEX_DEVICE_TOKEN";
std::string deviceTokenFromEnvironment();

} // namespace orvex::companion
