#pragma once

#include "agent/home_network.h"

#include <asio/ip/address.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvex::companion {

// What a relay client learns when the agent does not open its stream: one
// of these fixed texts, never an address, a resolver answer or an operating
// system error. The details go to the agent's own log only.
enum class Refusal { PortNotAllowed, DestinationNotAllowed, DestinationUnreachable, ExitBusy };
std::string_view refusalText(Refusal refusal);

// Which destinations the agent opens for the relay: only allowed ports, only
// the public internet. Refused are local-only names before any lookup
// (single-label names and suffixes such as .local, .lan, .home.arpa), and
// after resolution every special-purpose range (loopback, private,
// link-local, unspecified, multicast, reserved, documentation,
// benchmarking), every address of this machine, every address on the
// networks of its links, and the public addresses it is known by. IPv6
// addresses that carry an IPv4 address (mapped, compatible, NAT64 with the
// well-known or the local network's own prefix, 6to4, Teredo) are judged by
// the IPv4 address they lead to as well. The local test network may allow
// the loopback, private and link-local ranges and local names.
class DestinationPolicy
{
public:
    DestinationPolicy(std::vector<unsigned short> allowedPorts, bool allowLocalDestinations);

    // Replaces what is known of this machine's interfaces and NAT64 prefixes.
    void setHomeNetwork(HomeNetwork home);
    // A public address this machine is known by (the relay reports it); kept for good.
    void addPublicAddress(const asio::ip::address &address);

    // Each answers why the destination is refused (for the agent's log), or none.
    std::optional<std::string> refusePort(unsigned short port) const;
    std::optional<std::string> refuseName(std::string_view host) const;
    std::optional<std::string> refuseAddress(const asio::ip::address &address) const;

private:
    std::optional<std::string> refuseHome(const asio::ip::address &address) const;

    std::vector<unsigned short> m_allowedPorts;
    bool m_allowLocal;
    HomeNetwork m_home;
    std::vector<asio::ip::address> m_publicAddresses;
};

// The environment variable the local test network sets to let its agents
// reach services on 127.0.0.0/8.
inline constexpr char kAllowLocalDestinationsVariable[] = "ORVEX_DEVNET_ALLOW_LOCAL_DESTINATIONS";

} // namespace orvex::companion
