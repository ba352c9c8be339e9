// The relay protocol's framing and commands. A header block and the lines
// after it are read the way the relay and the agent read them, once in one
// piece and once in pieces the fuzzer chooses: what is read must not depend
// on the split. Every value a parser accepts must come back unchanged
// through its formatter.
#include "common/relay_protocol.h"
#include "fuzz_check.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

using orvex::relay::ProtocolError;

// A stream that hands out its bytes in the given chunk sizes, then ends. Like
// a socket, it completes a read into no space at once and without error
// (asio's read_until asks for one when the delimiter is already held).
class ChunkedStream
{
public:
    using executor_type = asio::io_context::executor_type;

    ChunkedStream(asio::io_context &io, std::string_view data, std::vector<std::size_t> chunks)
        : m_io(io), m_data(data), m_chunks(std::move(chunks))
    {
    }
    executor_type get_executor() { return m_io.get_executor(); }

    template <class Buffers, class Token>
    auto async_read_some(const Buffers &buffers, Token &&token)
    {
        return asio::async_initiate<Token, void(std::error_code, std::size_t)>(
            [this](auto handler, const Buffers &buffers) {
                std::error_code error;
                std::size_t count = 0;
                if (asio::buffer_size(buffers) == 0) {
                    count = 0;
                } else if (m_at == m_data.size()) {
                    error = asio::error::eof;
                } else {
                    const std::size_t chunk = m_chunks.empty() ? m_data.size() : m_chunks[m_next++ % m_chunks.size()];
                    count = asio::buffer_copy(buffers, asio::buffer(m_data.substr(m_at, chunk)));
                    m_at += count;
                }
                asio::post(m_io, [handler = std::move(handler), error, count]() mutable {
                    std::move(handler)(error, count);
                });
            },
            token, buffers);
    }

private:
    asio::io_context &m_io;
    std::string_view m_data;
    std::vector<std::size_t> m_chunks;
    std::size_t m_at = 0;
    std::size_t m_next = 0;
};

std::string describe(const orvex::relay::HeaderBlock &block)
{
    std::string text = "greeting=" + block.greeting;
    for (const auto &[name, value] : block.fields)
        text += "|" + name + "=" + value;
    return text;
}

// A header block, then lines until the stream ends or breaks the framing.
asio::awaitable<void> readAll(ChunkedStream &stream, std::vector<std::string> &outcome)
{
    asio::streambuf buffer(orvex::relay::kMaxHeaderBytes);
    try {
        outcome.push_back("header " + describe(co_await orvex::relay::readHeaderBlock(stream, buffer)));
        for (;;)
            outcome.push_back("line " + co_await orvex::relay::readLine(stream, buffer));
    } catch (const ProtocolError &error) {
        outcome.push_back(std::string("refused ") + error.what());
    } catch (const std::system_error &error) {
        // Everything has been read by then; what is left is the same however it came.
        outcome.push_back("ended " + error.code().message() + ", left " + orvex::relay::takeBuffered(buffer));
    }
}

std::vector<std::string> read(std::string_view data, std::vector<std::size_t> chunks)
{
    // One loop for every input: setting one up costs system calls that would
    // slow the fuzzer down many times over.
    static asio::io_context io;
    ChunkedStream stream(io, data, std::move(chunks));
    std::vector<std::string> outcome;
    asio::co_spawn(io, readAll(stream, outcome), asio::detached);
    io.restart();
    io.run();
    return outcome;
}

bool startsWithDigit(std::string_view line)
{
    return !line.empty() && line.front() >= '0' && line.front() <= '9';
}

// Each parser on the line, every accepted value back through its formatter.
// With `onlyLikely`, parsers the line's first bytes already rule out are
// skipped (their refusals cost an exception each, and lines are many).
void roundTripCommands(std::string_view line, bool onlyLikely)
{
    using namespace orvex::relay;
    if (!onlyLikely || startsWithDigit(line)) try {
        const StatusLine status = parseStatusLine(line);
        std::string formatted = formatStatusLine(status.code, status.text);
        formatted.pop_back();
        const StatusLine again = parseStatusLine(formatted);
        FUZZ_CHECK(again.code == status.code && again.text == status.text);
    } catch (const ProtocolError &) {
    }
    if (!onlyLikely || line.substr(0, 5) == "OPEN ") try {
        const OpenCommand command = parseOpenCommand(line);
        FUZZ_CHECK(isValidStreamId(command.streamId) && isValidHost(command.host) && command.port != 0);
        std::string formatted = formatOpenCommand(command);
        formatted.pop_back();
        const OpenCommand again = parseOpenCommand(formatted);
        FUZZ_CHECK(again.streamId == command.streamId && again.host == command.host && again.port == command.port);
    } catch (const ProtocolError &) {
    }
    if (const auto address = parseAddressCommand(line)) {
        std::string formatted = formatAddressCommand(*address);
        formatted.pop_back();
        FUZZ_CHECK(parseAddressCommand(formatted) == address);
    }
    if (!onlyLikely || startsWithDigit(line)) try {
        const unsigned short port = parsePortNumber(line);
        FUZZ_CHECK(port != 0 && parsePortNumber(std::to_string(port)) == port);
    } catch (const ProtocolError &) {
    }
    if (!onlyLikely || startsWithDigit(line)) try {
        const auto keepalive = parseKeepalive(std::string(line));
        FUZZ_CHECK(keepalive >= kShortestKeepalive && keepalive <= kLongestKeepalive);
        FUZZ_CHECK(parseKeepalive(std::to_string(keepalive.count())) == keepalive);
    } catch (const ProtocolError &) {
    }
    if (isValidHost(line)) {
        const OpenCommand command{std::string(kStreamIdLength, 'a'), std::string(line), 443};
        std::string formatted = formatOpenCommand(command);
        formatted.pop_back();
        FUZZ_CHECK(parseOpenCommand(formatted).host == line);
    }
}

void roundTripHeaderBlock(std::string_view text)
{
    using namespace orvex::relay;
    HeaderBlock block;
    try {
        block = parseHeaderBlock(text);
    } catch (const ProtocolError &) {
        return;
    }
    FUZZ_CHECK(!block.greeting.empty() && block.fields.size() <= kMaxHeaderFields);
    std::string formatted;
    try {
        formatted = formatHeaderBlock(block);
    } catch (const ProtocolError &) {
        return;   // a greeting with a colon or a long block is readable but not sendable
    }
    FUZZ_CHECK(describe(parseHeaderBlock(formatted)) == describe(block));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *bytes, std::size_t size)
{
    FuzzedDataProvider provider(bytes, size);
    std::vector<std::size_t> chunks;
    const std::size_t splits = provider.ConsumeIntegralInRange<std::size_t>(1, 8);
    for (std::size_t i = 0; i < splits; ++i)
        chunks.push_back(provider.ConsumeIntegralInRange<std::size_t>(1, 64));
    const std::string data = provider.ConsumeRemainingBytesAsString();

    const std::vector<std::string> whole = read(data, {});
    const std::vector<std::string> split = read(data, chunks);
    if (split != whole) {
        for (const std::string &entry : whole)
            std::fprintf(stderr, "whole: %s\n", entry.c_str());
        for (const std::string &entry : split)
            std::fprintf(stderr, "split: %s\n", entry.c_str());
    }
    FUZZ_CHECK(split == whole);

    roundTripHeaderBlock(data);
    for (const std::string &entry : whole)
        if (entry.rfind("line ", 0) == 0)
            roundTripCommands(std::string_view(entry).substr(5), true);
    roundTripCommands(data, false);
    return 0;
}
