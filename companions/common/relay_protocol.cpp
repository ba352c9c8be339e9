/*
 * Parses and formats the relay's text protocol: a header block of a greeting and "name: value"
 * fields ended by an empty line, three-digit status lines, OPEN and ADDRESS commands, and the
 * ports, hosts and keepalives inside them. Malformed input throws ProtocolError, except in
 * parseAddressCommand, which answers none; formatHeaderBlock refuses and formatStatusLine blanks
 * control characters, so a value cannot start a new line.
 */
#include "common/relay_protocol.h"

#include <algorithm>
#include <charconv>

namespace orvex::relay {

namespace {

// Control characters are bytes below 0x20 and DEL; bytes of 0x80 and above, as in UTF-8, pass.
bool hasControlCharacter(std::string_view text)
{
    return std::any_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

// Field names are lowercase letters, digits and '-' only, so "Port" is malformed.
bool isFieldName(std::string_view name)
{
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    });
}

std::string_view trimmed(std::string_view text)
{
    // Only spaces are trimmed; a tab would already have failed as a control character.
    while (!text.empty() && text.front() == ' ')
        text.remove_prefix(1);
    while (!text.empty() && text.back() == ' ')
        text.remove_suffix(1);
    return text;
}

} // namespace

std::optional<std::string> HeaderBlock::field(std::string_view name) const
{
    // Duplicate names are kept; the first occurrence wins.
    for (const auto &[key, value] : fields)
        if (key == name)
            return value;
    return std::nullopt;
}

std::string HeaderBlock::requiredField(std::string_view name) const
{
    const std::optional<std::string> value = field(name);
    // An empty value counts as missing.
    if (!value || value->empty())
        throw ProtocolError("missing field \"" + std::string(name) + "\"");
    return *value;
}

HeaderBlock parseHeaderBlock(std::string_view text)
{
    if (text.size() > kMaxHeaderBytes)
        throw ProtocolError("header block longer than " + std::to_string(kMaxHeaderBytes) + " bytes");
    HeaderBlock block;
    bool first = true;
    while (!text.empty()) {
        // Lines end in '\n' alone; a '\r' before it is a control character and is refused.
        const auto end = text.find('\n');
        if (end == std::string_view::npos)
            throw ProtocolError("header block not ended by an empty line");
        const std::string_view line = text.substr(0, end);
        text.remove_prefix(end + 1);
        // The empty line ends the block; text after it is not looked at.
        if (line.empty())
            break;
        if (hasControlCharacter(line))
            throw ProtocolError("control character in the header block");
        // The first line is the greeting, kept whole; a first line that is empty leaves greeting
        // empty and fails below.
        if (first) {
            block.greeting = std::string(line);
            first = false;
            continue;
        }
        const auto colon = line.find(':');
        if (colon == std::string_view::npos || !isFieldName(line.substr(0, colon)))
            throw ProtocolError("malformed header line");
        // Checked before adding, so at most kMaxHeaderFields fields are accepted.
        if (block.fields.size() == kMaxHeaderFields)
            throw ProtocolError("too many header fields");
        block.fields.emplace_back(std::string(line.substr(0, colon)), std::string(trimmed(line.substr(colon + 1))));
    }
    if (block.greeting.empty())
        throw ProtocolError("empty header block");
    return block;
}

std::string formatHeaderBlock(const HeaderBlock &block)
{
    std::string text = block.greeting + "\n";
    for (const auto &[name, value] : block.fields) {
        if (!isFieldName(name) || hasControlCharacter(value))
            throw ProtocolError("header field \"" + name + "\" cannot be sent");
        text += name + ": " + value + "\n";
    }
    text += "\n";
    if (text.size() > kMaxHeaderBytes)
        throw ProtocolError("header block longer than " + std::to_string(kMaxHeaderBytes) + " bytes");
    return text;
}

StatusLine parseStatusLine(std::string_view line)
{
    if (line.size() < 3 || hasControlCharacter(line))
        throw ProtocolError("malformed status line");
    int code = 0;
    // The code is exactly the first three digits: "200 OK" gives 200 and text "OK", "200" alone
    // gives empty text, "2000" and "099 x" fail.
    const auto [stop, error] = std::from_chars(line.data(), line.data() + 3, code);
    if (error != std::errc() || stop != line.data() + 3 || code < 100 || (line.size() > 3 && line[3] != ' '))
        throw ProtocolError("malformed status line");
    return {code, std::string(line.size() > 4 ? line.substr(4) : std::string_view())};
}

std::string formatStatusLine(int code, std::string_view text)
{
    std::string clean(text);
    std::replace_if(clean.begin(), clean.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }, ' ');
    return std::to_string(code) + " " + clean + "\n";
}

unsigned short parsePortNumber(std::string_view text)
{
    unsigned int port = 0;
    const auto [stop, error] = std::from_chars(text.data(), text.data() + text.size(), port);
    // Leading zeros pass and "080" gives 80; a sign, 0 and anything above 65535 fail.
    if (text.empty() || error != std::errc() || stop != text.data() + text.size() || port == 0 || port > 65535)
        throw ProtocolError("invalid port");
    return static_cast<unsigned short>(port);
}

std::chrono::milliseconds parseKeepalive(const std::optional<std::string> &field)
{
    // An absent field takes the default; a present but empty one is refused.
    if (!field)
        return kDefaultKeepalive;
    long long milliseconds = 0;
    const auto [stop, error] = std::from_chars(field->data(), field->data() + field->size(), milliseconds);
    if (field->empty() || error != std::errc() || stop != field->data() + field->size()
        || milliseconds < kShortestKeepalive.count() || milliseconds > kLongestKeepalive.count())
        throw ProtocolError("invalid keepalive");
    return std::chrono::milliseconds(milliseconds);
}

bool isValidHost(std::string_view host)
{
    // A host is a name or a numeric address of ASCII letters, digits, '.', '-', '_' and ':', so
    // bracketed or zoned IPv6 forms are refused.
    return !host.empty() && host.size() <= kMaxHostBytes && std::all_of(host.begin(), host.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-'
            || c == '_' || c == ':';
    });
}

OpenCommand parseOpenCommand(std::string_view line)
{
    std::vector<std::string_view> words;
    // Split on each single space, so two spaces in a row give an empty word and the command fails
    // validation.
    while (!line.empty()) {
        const auto space = line.find(' ');
        words.push_back(line.substr(0, space));
        if (space == std::string_view::npos)
            break;
        line.remove_prefix(space + 1);
    }
    if (words.size() != 4 || words[0] != "OPEN" || !isValidStreamId(words[1]) || !isValidHost(words[2]))
        throw ProtocolError("malformed command");
    return {std::string(words[1]), std::string(words[2]), parsePortNumber(words[3])};
}

std::string formatOpenCommand(const OpenCommand &command)
{
    return "OPEN " + command.streamId + " " + command.host + " " + std::to_string(command.port) + "\n";
}

bool isValidStreamId(std::string_view streamId)
{
    // Exactly kStreamIdLength lowercase hexadecimal digits; uppercase is refused.
    return streamId.size() == kStreamIdLength && std::all_of(streamId.begin(), streamId.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    });
}

std::optional<asio::ip::address> parseAddressCommand(std::string_view line)
{
    constexpr std::string_view kCommand = "ADDRESS ";
    if (line.substr(0, kCommand.size()) != kCommand)
        return std::nullopt;
    const std::string_view text = line.substr(kCommand.size());
    // Only the plain forms: no zone, no blank, nothing asio would also take.
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) {
            return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '.' || c == ':';
        }))
        return std::nullopt;
    std::error_code error;
    const asio::ip::address address = asio::ip::make_address(text, error);
    if (error)
        return std::nullopt;
    return address;
}

std::string formatAddressCommand(const asio::ip::address &address)
{
    return "ADDRESS " + address.to_string() + "\n";
}

// Copies all bytes still held in the streambuf, then consumes them, leaving it empty.
std::string takeBuffered(asio::streambuf &buffer)
{
    std::string rest(asio::buffers_begin(buffer.data()), asio::buffers_end(buffer.data()));
    buffer.consume(buffer.size());
    return rest;
}

} // namespace orvex::relay
