/*
 * Recovers the network's NAT64 prefixes from the AAAA answers to the discovery name by testing
 * each answer at the six RFC 6052 prefix lengths. nat64PrefixesFrom uses ipv4InNat64 to pull out
 * the embedded IPv4 address and keeps a prefix only when it is one of the two well-known
 * addresses.
 */
#include "agent/nat64_prefix.h"

#include <algorithm>
#include <array>

namespace orvex::companion {

namespace {

constexpr std::uint32_t kWellKnownFirst = (192u << 24) | 170u;    // 192.0.0.170
constexpr std::uint32_t kWellKnownSecond = (192u << 24) | 171u;   // 192.0.0.171
constexpr std::array<unsigned int, 6> kLengths{96, 64, 56, 48, 40, 32};

} // namespace

std::optional<std::uint32_t> ipv4InNat64(const asio::ip::address_v6 &address, unsigned int prefixLength)
{
    const auto bytes = address.to_bytes();
    if (prefixLength != 96 && bytes[8] != 0)
        return std::nullopt;
    // The four bytes after the prefix, skipping byte 8 (bits 64..71).
    std::size_t at = 0;
    switch (prefixLength) {
    case 32: at = 4; break;
    case 40: at = 5; break;
    case 48: at = 6; break;
    case 56: at = 7; break;
    case 64: at = 9; break;
    case 96: at = 12; break;
    default: return std::nullopt;
    }
    std::uint32_t value = 0;
    for (int taken = 0; taken < 4; ++at) {
        if (at == 8)
            continue;
        value = (value << 8) | bytes[at];
        ++taken;
    }
    return value;
}

std::vector<NetworkPrefix> nat64PrefixesFrom(const std::vector<asio::ip::address_v6> &answers)
{
    std::vector<NetworkPrefix> prefixes;
    for (const asio::ip::address_v6 &answer : answers) {
        // The longest length is tried first and the first match ends the search, so each answer
        // yields at most one prefix; a prefix found by several answers is kept once.
        for (const unsigned int length : kLengths) {
            const std::optional<std::uint32_t> carried = ipv4InNat64(answer, length);
            if (!carried || (*carried != kWellKnownFirst && *carried != kWellKnownSecond))
                continue;
            const NetworkPrefix prefix = NetworkPrefix::covering(answer, length);
            if (std::find(prefixes.begin(), prefixes.end(), prefix) == prefixes.end())
                prefixes.push_back(prefix);
            break;
        }
    }
    return prefixes;
}

} // namespace orvex::companion
