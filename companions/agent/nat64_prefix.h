#pragma once

#include "agent/home_network.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace orvex::companion {

// The name a network's own NAT64 prefix is found by (RFC 7050): its AAAA
// answers carry the well-known IPv4 addresses 192.0.0.170 and 192.0.0.171
// inside the prefix the network translates with.
inline constexpr char kNat64DiscoveryName[] = "ipv4only.arpa";

// The prefixes the answers to kNat64DiscoveryName reveal; answers that carry
// neither well-known address at any of the RFC 6052 positions reveal none.
std::vector<NetworkPrefix> nat64PrefixesFrom(const std::vector<asio::ip::address_v6> &answers);

// The IPv4 address an address inside a NAT64 prefix of the given length
// carries (RFC 6052 layout: lengths 32, 40, 48, 56, 64, 96); none for other
// lengths or when the reserved bits 64..71 are not zero.
std::optional<std::uint32_t> ipv4InNat64(const asio::ip::address_v6 &address, unsigned int prefixLength);

} // namespace orvex::companion
