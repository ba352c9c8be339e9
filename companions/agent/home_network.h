#pragma once

#include <asio/ip/address.hpp>

#include <vector>

namespace orvex::companion {

// An address block: network address and prefix length.
struct NetworkPrefix
{
    asio::ip::address network;
    unsigned int length = 0;

    // The prefix of the given length that address lies in.
    static NetworkPrefix covering(const asio::ip::address &address, unsigned int length);
    bool contains(const asio::ip::address &address) const;
    bool operator==(const NetworkPrefix &) const = default;
};

// One address of one of this machine's network interfaces, with the length
// of the prefix that is on the link with it.
struct InterfaceAddress
{
    asio::ip::address address;
    unsigned int prefixLength = 0;

    bool operator==(const InterfaceAddress &) const = default;
};

// What belongs to the contributor and must never be a stream destination:
// this machine's addresses (every interface, global ones included, and the
// public address the relay sees), the networks on its links (a public IPv4
// subnet or a home's IPv6 /64 holds the router and every device in it), and
// the local network's own NAT64 prefixes, whose addresses lead to the IPv4
// address they carry.
struct HomeNetwork
{
    std::vector<asio::ip::address> ownAddresses;
    std::vector<NetworkPrefix> onLinkPrefixes;
    std::vector<NetworkPrefix> nat64Prefixes;

    static HomeNetwork fromInterfaces(const std::vector<InterfaceAddress> &interfaces);
};

} // namespace orvex::companion
