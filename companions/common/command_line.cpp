/*
 * Turns the option list into a map from name to optional value and answers lookups from it,
 * throwing UsageError for anything malformed, unknown or used in the wrong form. It also parses
 * host:port text and comma-separated port lists, and takes the device token from the environment.
 * A name given without '=' maps to nullopt, so value and required reject it while flag accepts
 * only that form. A repeated option keeps its last value.
 */
#include "common/command_line.h"

#include "common/environment.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>

namespace orvex::companion {

CommandLine::CommandLine(const std::vector<std::string> &options, const std::vector<std::string> &acceptedNames)
{
    for (const std::string &argument : options) {
        if (argument.size() < 2 || argument[0] != '-')
            // Not echoed: a token pasted here by mistake must not end up in a log.
            throw UsageError("unexpected argument (options are written -name=value)");
        // One or two leading dashes are accepted: -a=1 and --a=1 both give the body "a=1".
        const std::string body = argument.substr(argument[1] == '-' ? 2 : 1);
        const auto equals = body.find('=');
        // With no '=', substr(0, npos) takes the whole body as the name.
        const std::string name = body.substr(0, equals);
        if (std::find(acceptedNames.begin(), acceptedNames.end(), name) == acceptedNames.end())
            throw UsageError("unknown option -" + name);
        if (equals == std::string::npos)
            m_options[name] = std::nullopt;
        else
            m_options[name] = body.substr(equals + 1);
    }
}

std::optional<std::string> CommandLine::value(const std::string &name) const
{
    const auto found = m_options.find(name);
    if (found == m_options.end())
        return std::nullopt;
    if (!found->second)
        throw UsageError("option -" + name + " needs a value (-" + name + "=...)");
    return found->second;
}

std::string CommandLine::required(const std::string &name) const
{
    const std::optional<std::string> given = value(name);
    // An empty value, as in -name=, counts as absent.
    if (!given || given->empty())
        throw UsageError("option -" + name + "= is required");
    return *given;
}

bool CommandLine::flag(const std::string &name) const
{
    const auto found = m_options.find(name);
    if (found == m_options.end())
        return false;
    if (found->second)
        throw UsageError("option -" + name + " takes no value");
    return true;
}

namespace {

unsigned short parsePort(const std::string &text, const std::string &context)
{
    unsigned int port = 0;
    const char *end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, port);
    // stop != end rejects trailing text such as "80x", and port > 65535 catches numbers that fit
    // in unsigned int but not in a port.
    if (text.empty() || error != std::errc() || stop != end || port == 0 || port > 65535)
        throw UsageError("invalid port in \"" + context + "\"");
    return static_cast<unsigned short>(port);
}

} // namespace

HostPort parseHostPort(const std::string &text)
{
    HostPort result;
    std::string portText;
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find(']');
        // Example: "[::1]:8080" has ']' at 4 and ':' at 5, giving host "::1" and port text "8080".
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':')
            throw UsageError("invalid address \"" + text + "\"");
        result.host = text.substr(1, close - 1);
        portText = text.substr(close + 2);
    } else {
        const auto colon = text.rfind(':');
        // Unbracketed text must hold exactly one colon, so a bare IPv6 address such as ::1:80 is
        // refused rather than split at a guess.
        if (colon == std::string::npos || text.find(':') != colon)
            throw UsageError("invalid address \"" + text + "\" (expected host:port)");
        result.host = text.substr(0, colon);
        portText = text.substr(colon + 1);
    }
    if (result.host.empty())
        throw UsageError("invalid address \"" + text + "\" (no host)");
    // A bracket inside the host could not be written back as the same host:port.
    if (result.host.find_first_of("[]") != std::string::npos)
        throw UsageError("invalid address \"" + text + "\"");
    result.port = parsePort(portText, text);
    return result;
}

std::string formatHostPort(const std::string &host, unsigned short port)
{
    // Any colon marks an IPv6 literal, which gets brackets, so the result parses back through
    // parseHostPort's bracket path.
    const bool v6 = host.find(':') != std::string::npos;
    return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::vector<unsigned short> parsePortList(const std::string &text)
{
    std::vector<unsigned short> ports;
    std::size_t start = 0;
    // Using <= lets a trailing comma yield an empty final item, which parsePort refuses; an empty
    // text is one empty item and is refused too. Example: "80,443" takes "80", moves start to 3,
    // takes "443" and stops.
    while (start <= text.size()) {
        const auto comma = text.find(',', start);
        const std::string item = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        ports.push_back(parsePort(item, text));
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    return ports;
}

std::string deviceTokenFromEnvironment()
{
    // No other source is consulted, so a missing variable is a UsageError rather than a default.
    std::optional<std::string> token = takeEnvironmentVariable(kDeviceTokenVariable);
    if (!token)
        throw UsageError(std::string(kDeviceTokenVariable)
                         + " is not set; the device token is read from the environment only");
    return *token;
}

} // namespace orvex::companion
