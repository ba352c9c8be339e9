#include "agent/destination_policy.h"

#include <algorithm>

namespace orvex::companion {

namespace {

bool inV4Range(const asio::ip::address_v4 &address, const char *network, unsigned int prefix)
{
    const std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t(0) << (32 - prefix);
    return (address.to_uint() & mask) == (asio::ip::make_address_v4(network).to_uint() & mask);
}

std::optional<std::string> localRange(const asio::ip::address &address)
{
    if (address.is_v6()) {
        const asio::ip::address_v6 v6 = address.to_v6();
        if (v6.is_v4_mapped())
            return localRange(asio::ip::make_address_v4(asio::ip::v4_mapped, v6));
        const auto bytes = v6.to_bytes();
        if (v6.is_loopback())
            return "loopback";
        if (v6.is_unspecified())
            return "unspecified";
        if (v6.is_link_local())
            return "link-local";
        if (v6.is_multicast())
            return "multicast";
        if ((bytes[0] & 0xfe) == 0xfc)
            return "private";
        return std::nullopt;
    }
    const asio::ip::address_v4 v4 = address.to_v4();
    if (inV4Range(v4, "127.0.0.0", 8))
        return "loopback";
    if (inV4Range(v4, "10.0.0.0", 8) || inV4Range(v4, "172.16.0.0", 12) || inV4Range(v4, "192.168.0.0", 16)
        || inV4Range(v4, "100.64.0.0", 10))
        return "private";
    if (inV4Range(v4, "169.254.0.0", 16))
        return "link-local";
    if (inV4Range(v4, "0.0.0.0", 8))
        return "unspecified";
    if (inV4Range(v4, "224.0.0.0", 4) || inV4Range(v4, "240.0.0.0", 4))
        return "multicast or reserved";
    return std::nullopt;
}

} // namespace

DestinationPolicy::DestinationPolicy(std::vector<unsigned short> allowedPorts, bool allowLocalDestinations)
    : m_allowedPorts(std::move(allowedPorts)), m_allowLocal(allowLocalDestinations)
{
}

std::optional<std::string> DestinationPolicy::refusePort(unsigned short port) const
{
    if (std::find(m_allowedPorts.begin(), m_allowedPorts.end(), port) != m_allowedPorts.end())
        return std::nullopt;
    return "destination port " + std::to_string(port) + " is not allowed";
}

std::optional<std::string> DestinationPolicy::refuseAddress(const asio::ip::address &address) const
{
    const std::optional<std::string> range = localRange(address);
    if (!range)
        return std::nullopt;
    // Multicast and unspecified targets make no sense for a stream, test network or not.
    const bool testNetworkMayUse = *range == "loopback" || *range == "private" || *range == "link-local";
    if (m_allowLocal && testNetworkMayUse)
        return std::nullopt;
    return "destination " + address.to_string() + " is in a " + *range + " range";
}

} // namespace orvex::companion
