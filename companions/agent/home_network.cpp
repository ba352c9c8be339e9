/*
 * Models this machine's network for the destination policy: address blocks, and the addresses and
 * on-link prefixes gathered from its interfaces. Every prefix comparison goes through networkOf,
 * which clears the bits past the prefix on a byte copy of the address and rebuilds an address of
 * the same family. Addresses are stored without their IPv6 zone and without duplicates. Host
 * routes add no prefix. The NAT64 prefixes are left for the caller to fill in.
 */
#include "agent/home_network.h"

#include <algorithm>

namespace orvex::companion {

namespace {

std::vector<unsigned char> bytesOf(const asio::ip::address &address)
{
    if (address.is_v4()) {
        const auto bytes = address.to_v4().to_bytes();
        return {bytes.begin(), bytes.end()};
    }
    const auto bytes = address.to_v6().to_bytes();
    return {bytes.begin(), bytes.end()};
}

// The address with every bit past the prefix cleared.
asio::ip::address networkOf(const asio::ip::address &address, unsigned int length)
{
    std::vector<unsigned char> bytes = bytesOf(address);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const unsigned int first = static_cast<unsigned int>(i) * 8;
        if (length <= first)
            bytes[i] = 0;
        else if (length < first + 8)
            bytes[i] &= static_cast<unsigned char>(0xff << (first + 8 - length));
    }
    if (address.is_v4()) {
        asio::ip::address_v4::bytes_type v4{};
        std::copy(bytes.begin(), bytes.end(), v4.begin());
        return asio::ip::address_v4(v4);
    }
    asio::ip::address_v6::bytes_type v6{};
    std::copy(bytes.begin(), bytes.end(), v6.begin());
    return asio::ip::address_v6(v6);
}

} // namespace

NetworkPrefix NetworkPrefix::covering(const asio::ip::address &address, unsigned int length)
{
    // Lengths past the family's width are clamped, so 40 on an IPv4 address becomes 32.
    const unsigned int clamped = std::min(length, address.is_v4() ? 32u : 128u);
    return {networkOf(address, clamped), clamped};
}

bool NetworkPrefix::contains(const asio::ip::address &address) const
{
    // Addresses of different families never match, so an IPv4-mapped IPv6 address lies in no IPv4
    // prefix.
    if (address.is_v4() != network.is_v4())
        return false;
    return networkOf(address, length) == networkOf(network, length);
}

HomeNetwork HomeNetwork::fromInterfaces(const std::vector<InterfaceAddress> &interfaces)
{
    HomeNetwork home;
    for (const InterfaceAddress &entry : interfaces) {
        asio::ip::address address = entry.address;
        // The zone of a link-local address names the interface, not the address.
        if (address.is_v6())
            address = asio::ip::address_v6(address.to_v6().to_bytes());
        if (std::find(home.ownAddresses.begin(), home.ownAddresses.end(), address) == home.ownAddresses.end())
            home.ownAddresses.push_back(address);
        const unsigned int width = address.is_v4() ? 32 : 128;
        const NetworkPrefix prefix = NetworkPrefix::covering(address, entry.prefixLength);
        // A host route (/32, /128) puts nothing beside the address on the link.
        if (prefix.length < width
            && std::find(home.onLinkPrefixes.begin(), home.onLinkPrefixes.end(), prefix) == home.onLinkPrefixes.end())
            home.onLinkPrefixes.push_back(prefix);
    }
    return home;
}

} // namespace orvex::companion
