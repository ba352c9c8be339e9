#pragma once

#include <asio.hpp>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The framing shared by the companions and the relay (docs/RELAY-PROTOCOL.md):
// a header block of text lines ended by an empty line, answered by one status
// line, after which the connection carries raw bytes.
namespace orvex::relay {

inline constexpr std::string_view kClientGreeting = "ORVEX-CLIENT/1";
inline constexpr std::string_view kAgentGreeting = "ORVEX-AGENT/1";
inline constexpr std::string_view kDataGreeting = "ORVEX-DATA/1";
inline constexpr std::size_t kMaxHeaderBytes = 4096;
inline constexpr std::size_t kMaxHeaderFields = 16;
inline constexpr std::size_t kMaxLineBytes = 1024;
inline constexpr std::size_t kMaxHostBytes = 253;
// The largest max-connections an agent may announce.
inline constexpr unsigned int kMaxConnectionsLimit = 999999;
// Keepalive of an agent's control connection: the relay sends kPing every
// interval (the agent's "keepalive" field), the agent answers kPong, and
// either side takes kMissedKeepalives intervals without a line as a dead peer.
inline constexpr std::string_view kPing = "PING";
inline constexpr std::string_view kPong = "PONG";
inline constexpr std::chrono::milliseconds kDefaultKeepalive{15000};
inline constexpr std::chrono::milliseconds kShortestKeepalive{50};
inline constexpr std::chrono::milliseconds kLongestKeepalive{300000};
inline constexpr int kMissedKeepalives = 3;

// Input that does not follow the protocol. The peer gets a refusal and the
// connection is closed.
struct ProtocolError : std::runtime_error
{
    using std::runtime_error::runtime_error;
};

struct HeaderBlock
{
    std::string greeting;
    std::vector<std::pair<std::string, std::string>> fields;

    std::optional<std::string> field(std::string_view name) const;
    std::string requiredField(std::string_view name) const;   // ProtocolError when missing or empty
};

struct StatusLine
{
    int code = 0;
    std::string text;
};

// "OPEN <stream id> <host> <port>", sent by the relay on an agent's control
// connection. The stream id is kStreamIdLength lower-case hex digits.
inline constexpr std::size_t kStreamIdLength = 64;
struct OpenCommand
{
    std::string streamId;
    std::string host;
    unsigned short port = 0;
};

HeaderBlock parseHeaderBlock(std::string_view text);
std::string formatHeaderBlock(const HeaderBlock &block);   // ProtocolError on a value with control characters
StatusLine parseStatusLine(std::string_view line);
std::string formatStatusLine(int code, std::string_view text);
OpenCommand parseOpenCommand(std::string_view line);
std::string formatOpenCommand(const OpenCommand &command);
bool isValidStreamId(std::string_view streamId);
// "ADDRESS <ip>", which a relay may send an agent after "200 sharing": the
// public address it sees the agent's connection come from. None for any
// other line.
std::optional<asio::ip::address> parseAddressCommand(std::string_view line);
std::string formatAddressCommand(const asio::ip::address &address);
unsigned short parsePortNumber(std::string_view text);     // ProtocolError unless 1..65535
// The "keepalive" field of an agent's hello: milliseconds, kDefaultKeepalive
// when absent, ProtocolError outside kShortestKeepalive..kLongestKeepalive.
std::chrono::milliseconds parseKeepalive(const std::optional<std::string> &field);
// A destination the OPEN command can carry: a DNS name or an IP address
// literal (letters, digits, '.', '-', '_', ':'), at most kMaxHostBytes.
bool isValidHost(std::string_view host);

// Reads up to and including the empty line; bytes after it stay in buffer.
template <class Stream>
asio::awaitable<HeaderBlock> readHeaderBlock(Stream &stream, asio::streambuf &buffer)
{
    std::error_code error;
    const std::size_t length =
        co_await asio::async_read_until(stream, buffer, "\n\n", asio::redirect_error(asio::use_awaitable, error));
    if (error == asio::error::not_found)
        throw ProtocolError("header block longer than " + std::to_string(kMaxHeaderBytes) + " bytes");
    if (error)
        throw std::system_error(error);
    std::string text(asio::buffers_begin(buffer.data()), asio::buffers_begin(buffer.data()) + length);
    buffer.consume(length);
    co_return parseHeaderBlock(text);
}

// Reads one line; bytes after it stay in buffer.
template <class Stream>
asio::awaitable<std::string> readLine(Stream &stream, asio::streambuf &buffer)
{
    std::error_code error;
    const std::size_t length =
        co_await asio::async_read_until(stream, buffer, '\n', asio::redirect_error(asio::use_awaitable, error));
    if (error == asio::error::not_found)
        throw ProtocolError("line longer than the buffer allows");
    if (error)
        throw std::system_error(error);
    std::string line(asio::buffers_begin(buffer.data()), asio::buffers_begin(buffer.data()) + length - 1);
    buffer.consume(length);
    if (line.size() > kMaxLineBytes)
        throw ProtocolError("line longer than " + std::to_string(kMaxLineBytes) + " bytes");
    co_return line;
}

// What is left in buffer after a header or line, to be forwarded first.
std::string takeBuffered(asio::streambuf &buffer);

} // namespace orvex::relay
