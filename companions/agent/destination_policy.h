#pragma once

#include <asio/ip/address.hpp>

#include <optional>
#include <string>
#include <vector>

namespace orvex::companion {

// Which destinations the agent opens for the relay: only allowed ports, and
// never this machine or its local networks (loopback, private, link-local)
// unless the local test network allows them, nor any other special-purpose
// range (unspecified, multicast, reserved, documentation, benchmarking). IPv6
// addresses that carry an IPv4 address (mapped, compatible, NAT64, 6to4,
// Teredo) are judged by the IPv4 address they lead to.
class DestinationPolicy
{
public:
    DestinationPolicy(std::vector<unsigned short> allowedPorts, bool allowLocalDestinations);

    // Why the port is refused, or none.
    std::optional<std::string> refusePort(unsigned short port) const;
    // Why the address is refused, or none.
    std::optional<std::string> refuseAddress(const asio::ip::address &address) const;

private:
    std::vector<unsigned short> m_allowedPorts;
    bool m_allowLocal;
};

// The environment variable the local test network sets to let its agents
// reach services on 127.0.0.0/8.
inline constexpr char kAllowLocalDestinationsVariable[] = "ORVEX_DEVNET_ALLOW_LOCAL_DESTINATIONS";

} // namespace orvex::companion
