#include "common/peer_owner.h"

#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace orvex::companion {

namespace {

std::vector<std::string_view> words(std::string_view line)
{
    std::vector<std::string_view> found;
    while (!line.empty()) {
        const auto start = line.find_first_not_of(' ');
        if (start == std::string_view::npos)
            break;
        line.remove_prefix(start);
        const auto end = line.find(' ');
        found.push_back(line.substr(0, end));
        line.remove_prefix(end == std::string_view::npos ? line.size() : end);
    }
    return found;
}

template <class Number>
bool parseHex(std::string_view text, Number &value)
{
    const auto [stop, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    return !text.empty() && error == std::errc() && stop == text.data() + text.size();
}

// "0100007F:1F90": the address as the kernel's 32-bit words in this
// machine's byte order, then the port.
bool sameEndpoint(std::string_view text, const asio::ip::tcp::endpoint &endpoint)
{
    const auto colon = text.find(':');
    std::uint16_t port = 0;
    if (colon == std::string_view::npos || !parseHex(text.substr(colon + 1), port) || port != endpoint.port())
        return false;
    const std::string_view address = text.substr(0, colon);
    std::vector<unsigned char> bytes;
    for (std::size_t at = 0; at + 8 <= address.size(); at += 8) {
        std::uint32_t word = 0;
        if (!parseHex(address.substr(at, 8), word))
            return false;
        const auto *raw = reinterpret_cast<const unsigned char *>(&word);
        bytes.insert(bytes.end(), raw, raw + 4);
    }
    if (address.size() % 8 != 0)
        return false;
    asio::ip::address expected = endpoint.address();
    if (bytes.size() == 4 && expected.is_v6() && expected.to_v6().is_v4_mapped())
        expected = asio::ip::make_address_v4(asio::ip::v4_mapped, expected.to_v6());
    if (bytes.size() == 4 && expected.is_v4()) {
        const auto want = expected.to_v4().to_bytes();
        return std::equal(want.begin(), want.end(), bytes.begin());
    }
    if (bytes.size() == 16 && expected.is_v6()) {
        const auto want = expected.to_v6().to_bytes();
        return std::equal(want.begin(), want.end(), bytes.begin());
    }
    return false;
}

} // namespace

std::optional<unsigned int> procNetTcpOwner(std::string_view line, const asio::ip::tcp::endpoint &local,
                                            const asio::ip::tcp::endpoint &remote)
{
    // sl local_address rem_address st tx:rx tr:when retrnsmt uid ...
    const std::vector<std::string_view> fields = words(line);
    unsigned int uid = 0;
    if (fields.size() < 8 || !sameEndpoint(fields[1], local) || !sameEndpoint(fields[2], remote))
        return std::nullopt;
    const auto [stop, error] = std::from_chars(fields[7].data(), fields[7].data() + fields[7].size(), uid);
    if (error != std::errc() || stop != fields[7].data() + fields[7].size())
        return std::nullopt;
    return uid;
}

bool peerIsThisUser(const asio::ip::tcp::socket &socket)
{
    std::error_code error;
    const asio::ip::tcp::endpoint ours = socket.local_endpoint(error);
    const asio::ip::tcp::endpoint peer = error ? asio::ip::tcp::endpoint() : socket.remote_endpoint(error);
    if (error)
        return false;
    // The peer's socket is the one whose local end is our remote end.
    for (const char *table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream file(table);
        std::string line;
        while (std::getline(file, line))
            if (const std::optional<unsigned int> owner = procNetTcpOwner(line, peer, ours))
                return *owner == ::geteuid();
    }
    return false;
}

} // namespace orvex::companion
