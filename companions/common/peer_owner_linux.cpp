/*
 * Finds each loopback socket's peer in /proc/net/tcp and tcp6 and compares that peer's uid with
 * this process's effective uid. Table lines are split into words, their hex endpoints decoded and
 * IPv4-mapped addresses folded to IPv4, so both sides compare equal. Reading stops once every peer
 * is found.
 */
#include "common/peer_owner.h"

#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>

namespace orvex::companion {

namespace {

// Splits on runs of spaces, as the kernel pads its columns; leading, trailing and repeated spaces
// give no empty words.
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

// Accepts only when the whole text is a number in the given base: empty text, trailing characters
// or a value too large for Number fail.
template <class Number>
bool parseNumber(std::string_view text, Number &value, int base)
{
    const auto [stop, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    return !text.empty() && error == std::errc() && stop == text.data() + text.size();
}

// "0100007F:1F90": the address as the kernel's 32-bit words in this
// machine's byte order, then the port.
std::optional<asio::ip::tcp::endpoint> parseEndpoint(std::string_view text)
{
    const auto colon = text.find(':');
    std::uint16_t port = 0;
    if (colon == std::string_view::npos || !parseNumber(text.substr(colon + 1), port, 16))
        return std::nullopt;
    const std::string_view address = text.substr(0, colon);
    if (address.size() != 8 && address.size() != 32)
        return std::nullopt;
    unsigned char bytes[16];
    for (std::size_t at = 0; at < address.size(); at += 8) {
        std::uint32_t word = 0;
        if (!parseNumber(address.substr(at, 8), word, 16))
            return std::nullopt;
        std::memcpy(bytes + at / 2, &word, 4);
    }
    if (address.size() == 8) {
        asio::ip::address_v4::bytes_type v4{};
        std::memcpy(v4.data(), bytes, 4);
        return asio::ip::tcp::endpoint(asio::ip::address_v4(v4), port);
    }
    asio::ip::address_v6::bytes_type v6{};
    std::memcpy(v6.data(), bytes, 16);
    return asio::ip::tcp::endpoint(asio::ip::address_v6(v6), port);
}

// IPv4-mapped addresses stand for their IPv4 address: a dual-stack socket
// shows its IPv4 connection in tcp6.
asio::ip::tcp::endpoint plain(asio::ip::tcp::endpoint endpoint)
{
    if (endpoint.address().is_v6() && endpoint.address().to_v6().is_v4_mapped())
        endpoint.address(asio::ip::make_address_v4(asio::ip::v4_mapped, endpoint.address().to_v6()));
    return endpoint;
}

} // namespace

std::optional<ProcNetTcpEntry> parseProcNetTcpLine(std::string_view line)
{
    // sl local_address rem_address st tx:rx tr:when retrnsmt uid ...
    const std::vector<std::string_view> fields = words(line);
    ProcNetTcpEntry entry;
    // The uid is the eighth word; the heading's eighth word is not a number, so the heading is
    // skipped here.
    if (fields.size() < 8 || !parseNumber(fields[7], entry.owner, 10))
        return std::nullopt;
    const auto local = parseEndpoint(fields[1]);
    const auto remote = parseEndpoint(fields[2]);
    if (!local || !remote)
        return std::nullopt;
    entry.local = plain(*local);
    entry.remote = plain(*remote);
    return entry;
}

std::vector<bool> peersAreThisUser(const std::vector<asio::ip::tcp::socket> &sockets, UnknownOwner unowned)
{
    // The peer's socket is the one whose local end is our remote end and whose remote end is ours.
    struct Wanted
    {
        asio::ip::tcp::endpoint peer;
        asio::ip::tcp::endpoint ours;
        // Still looked for: true only when both endpoints could be read, and cleared once the
        // peer's entry is found.
        bool known = false;
    };
    std::vector<Wanted> wanted;
    // How many sockets still wait for their peer's entry; reading stops when it reaches zero.
    std::size_t unknown = 0;
    for (const asio::ip::tcp::socket &socket : sockets) {
        std::error_code error;
        const asio::ip::tcp::endpoint ours = socket.local_endpoint(error);
        const asio::ip::tcp::endpoint peer = error ? asio::ip::tcp::endpoint() : socket.remote_endpoint(error);
        wanted.push_back({plain(peer), plain(ours), !error});
        unknown += error ? 0 : 1;
    }
    // Sockets whose endpoints cannot be read or whose peer is never found keep this default, which
    // is refusal unless unowned peers are served.
    std::vector<bool> sameUser(sockets.size(), unowned == UnknownOwner::Served);
    const uid_t us = ::geteuid();
    for (const char *table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream file(table);
        std::string line;
        while (unknown > 0 && std::getline(file, line)) {
            const std::optional<ProcNetTcpEntry> entry = parseProcNetTcpLine(line);
            if (!entry)
                continue;
            for (std::size_t i = 0; i < wanted.size(); ++i) {
                if (wanted[i].known && entry->local == wanted[i].peer && entry->remote == wanted[i].ours) {
                    sameUser[i] = entry->owner == us;
                    // Cleared so a socket matched in tcp is not matched again in tcp6.
                    wanted[i].known = false;
                    --unknown;
                }
            }
        }
    }
    return sameUser;
}

} // namespace orvex::companion
