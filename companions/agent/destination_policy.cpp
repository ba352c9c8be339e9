/*
 * Decides whether the agent may open a stream to a destination: by port, by host name before
 * resolution, and by resolved address. Addresses are first matched against fixed special-purpose
 * ranges, IPv4 through a first-match table and IPv6 through ordered byte checks. IPv6 forms that
 * carry an IPv4 host are judged by that host's range. Then come this machine's addresses and
 * on-link prefixes from setHomeNetwork, plus public addresses added one by one. The local test
 * flag lets through only the loopback, private and link-local kinds and local names. Each check
 * returns a log text on refusal and none when allowed.
 */
#include "agent/destination_policy.h"

#include "agent/nat64_prefix.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>

namespace orvex::companion {

namespace {

// Ranges a test network may use: everything else on the list is never a
// stream destination, test network or not.
constexpr std::string_view kLoopback = "loopback";
// These kind strings are compared by value in isTestNetworkRange, so any range tagged with one of
// them becomes allowable on the test network.
constexpr std::string_view kPrivate = "private";
constexpr std::string_view kLinkLocal = "link-local";

struct V4Range
{
    std::uint32_t network;
    unsigned int prefix;
    std::string_view kind;
};

// Packs four octets most significant first, for example v4(192, 168, 0, 0) = 0xC0A80000.
constexpr std::uint32_t v4(unsigned a, unsigned b, unsigned c, unsigned d)
{
    return (a << 24) | (b << 16) | (c << 8) | d;
}

constexpr std::array kV4Ranges{
    V4Range{v4(0, 0, 0, 0), 8, "unspecified"},
    V4Range{v4(127, 0, 0, 0), 8, kLoopback},
    V4Range{v4(10, 0, 0, 0), 8, kPrivate},
    V4Range{v4(172, 16, 0, 0), 12, kPrivate},
    V4Range{v4(192, 168, 0, 0), 16, kPrivate},
    V4Range{v4(100, 64, 0, 0), 10, kPrivate},   // carrier-grade NAT, the provider's side of the network
    V4Range{v4(169, 254, 0, 0), 16, kLinkLocal},
    V4Range{v4(192, 0, 0, 0), 24, "reserved"},   // protocol assignments
    V4Range{v4(192, 0, 2, 0), 24, "documentation"},
    V4Range{v4(192, 88, 99, 0), 24, "reserved"},   // the retired 6to4 relay anycast
    V4Range{v4(198, 51, 100, 0), 24, "documentation"},
    V4Range{v4(203, 0, 113, 0), 24, "documentation"},
    V4Range{v4(198, 18, 0, 0), 15, "benchmarking"},
    V4Range{v4(224, 0, 0, 0), 4, "multicast"},
    V4Range{v4(255, 255, 255, 255), 32, "broadcast"},
    V4Range{v4(240, 0, 0, 0), 4, "reserved"},
};

std::optional<std::string_view> v4Range(std::uint32_t address)
{
    for (const V4Range &range : kV4Ranges) {
        const std::uint32_t mask = ~std::uint32_t(0) << (32 - range.prefix);
        if ((address & mask) == (range.network & mask))
            return range.kind;
    }
    return std::nullopt;
}

using V6Bytes = asio::ip::address_v6::bytes_type;

// Reads four bytes from at onward as one big-endian IPv4 value.
std::uint32_t v4At(const V6Bytes &bytes, std::size_t at)
{
    return (std::uint32_t(bytes[at]) << 24) | (std::uint32_t(bytes[at + 1]) << 16)
         | (std::uint32_t(bytes[at + 2]) << 8) | std::uint32_t(bytes[at + 3]);
}

bool startsWith(const V6Bytes &bytes, std::initializer_list<std::uint8_t> prefix)
{
    return std::equal(prefix.begin(), prefix.end(), bytes.begin());
}

// Checks the half-open byte range [from, to).
bool allZero(const V6Bytes &bytes, std::size_t from, std::size_t to)
{
    return std::all_of(bytes.begin() + from, bytes.begin() + to, [](std::uint8_t byte) { return byte == 0; });
}

// The IPv4 address an IPv6 address carries to an IPv4 host (mapped,
// compatible, NAT64, 6to4, Teredo client): the stream would end there.
std::optional<std::uint32_t> embeddedV4(const V6Bytes &bytes)
{
    if (allZero(bytes, 0, 10) && bytes[10] == 0xff && bytes[11] == 0xff)   // ::ffff:a.b.c.d
        return v4At(bytes, 12);
    if (allZero(bytes, 0, 12))   // ::a.b.c.d (:: and ::1 are told apart before)
        return v4At(bytes, 12);
    if (startsWith(bytes, {0x00, 0x64, 0xff, 0x9b}) && allZero(bytes, 4, 12))   // 64:ff9b::/96
        return v4At(bytes, 12);
    if (startsWith(bytes, {0x20, 0x02}))   // 2002:a.b.c.d::/48
        return v4At(bytes, 2);
    // 2001:0::/32. The last four bytes hold the client's IPv4 with every bit flipped. For example,
    // bytes 3f 57 fe fd flipped give c0 a8 01 02, which is 192.168.1.2.
    if (startsWith(bytes, {0x20, 0x01, 0x00, 0x00}))   // Teredo: the client's address, inverted
        return ~v4At(bytes, 12);
    return std::nullopt;
}

// Once an embedded IPv4 is found, the answer is that IPv4's range alone. An embedded public IPv4
// returns none here without the IPv6 checks below, and refuseAddress then checks the carried host
// against this machine.
std::optional<std::string_view> v6Range(const asio::ip::address_v6 &address)
{
    const V6Bytes bytes = address.to_bytes();
    if (address.is_unspecified())
        return "unspecified";
    if (address.is_loopback())
        return kLoopback;
    if (const auto carried = embeddedV4(bytes))
        return v4Range(*carried);
    // fe80::/10: the first byte is 0xfe and the top two bits of the second byte are 10.
    if (bytes[0] == 0xfe && (bytes[1] & 0xc0) == 0x80)
        return kLinkLocal;
    if (bytes[0] == 0xfe && (bytes[1] & 0xc0) == 0xc0)   // fec0::/10, the retired site-local range
        return kPrivate;
    // Masking the lowest bit of the first byte matches both 0xfc and 0xfd.
    if ((bytes[0] & 0xfe) == 0xfc)   // fc00::/7, unique local
        return kPrivate;
    // This prefix has a nonzero byte 5, so the 64:ff9b::/96 test in embeddedV4 does not take it
    // first.
    if (startsWith(bytes, {0x00, 0x64, 0xff, 0x9b, 0x00, 0x01}))   // 64:ff9b:1::/48, NAT64 of a local network
        return kPrivate;
    if (bytes[0] == 0xff)
        return "multicast";
    if (startsWith(bytes, {0x01, 0x00}) && allZero(bytes, 2, 8))   // 100::/64, discard only
        return "reserved";
    // 3fff::/20 means the first 20 bits are 0x3fff0, so the third byte's high nibble must be 0.
    if (startsWith(bytes, {0x20, 0x01, 0x0d, 0xb8}) || (bytes[0] == 0x3f && bytes[1] == 0xff && bytes[2] < 0x10))   // 3fff::/20
        return "documentation";
    // Teredo's 2001:0::/32 was already taken by embeddedV4. Here the high nibble of the fourth
    // byte picks 2001:10:: and 2001:20::.
    if (startsWith(bytes, {0x20, 0x01, 0x00}) && (bytes[3] >> 4 == 1 || bytes[3] >> 4 == 2))
        return "reserved";   // 2001:10::/28 and 2001:20::/28, overlay identifiers
    if (startsWith(bytes, {0x5f, 0x00}))   // 5f00::/16, segment routing identifiers
        return "reserved";
    if (startsWith(bytes, {0x20, 0x01, 0x00, 0x02, 0x00, 0x00}))   // 2001:2::/48
        return "benchmarking";
    return std::nullopt;
}

std::optional<std::string_view> specialRange(const asio::ip::address &address)
{
    return address.is_v6() ? v6Range(address.to_v6()) : v4Range(address.to_v4().to_uint());
}

// Only these three kinds can be allowed. Every other special range is refused even on the test
// network.
bool isTestNetworkRange(std::string_view range)
{
    return range == kLoopback || range == kPrivate || range == kLinkLocal;
}

// Names that resolve inside the home network (on Windows through LLMNR,
// NetBIOS or mDNS) whatever the public DNS says.
constexpr std::array<std::string_view, 8> kLocalSuffixes{"local",    "localhost", "lan",  "home",
                                                        "home.arpa", "internal", "intranet", "corp"};

// The cast to unsigned char keeps bytes above 127 from reaching tolower as negative values.
std::string lowerCase(std::string_view text)
{
    std::string lowered(text);
    std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lowered;
}

asio::ip::address withoutZone(const asio::ip::address &address)
{
    // Rebuilding from the bytes drops the IPv6 scope id, so fe80::1%eth0 compares equal to
    // fe80::1.
    return address.is_v6() ? asio::ip::address(asio::ip::address_v6(address.to_v6().to_bytes())) : address;
}

bool contains(const std::vector<asio::ip::address> &addresses, const asio::ip::address &address)
{
    return std::find(addresses.begin(), addresses.end(), address) != addresses.end();
}

} // namespace

std::string_view refusalText(Refusal refusal)
{
    switch (refusal) {
    case Refusal::PortNotAllowed:
        return "port not allowed";
    case Refusal::DestinationNotAllowed:
        return "destination not allowed";
    case Refusal::DestinationUnreachable:
        return "destination unreachable";
    case Refusal::ExitBusy:
        return "exit busy";
    }
    // Reached only by a value outside the four enumerators; it falls back to the general refusal.
    return "destination not allowed";
}

DestinationPolicy::DestinationPolicy(std::vector<unsigned short> allowedPorts, bool allowLocalDestinations)
    : m_allowedPorts(std::move(allowedPorts)), m_allowLocal(allowLocalDestinations)
{
}

void DestinationPolicy::setHomeNetwork(HomeNetwork home)
{
    // Replaces the interfaces and NAT64 prefixes as a whole. Public addresses are kept in their
    // own list, so they survive the replacement.
    m_home = std::move(home);
}

void DestinationPolicy::addPublicAddress(const asio::ip::address &address)
{
    // Stored without zone and at most once.
    if (!contains(m_publicAddresses, withoutZone(address)))
        m_publicAddresses.push_back(withoutZone(address));
}

std::optional<std::string> DestinationPolicy::refusePort(unsigned short port) const
{
    // An empty list refuses every port.
    if (std::find(m_allowedPorts.begin(), m_allowedPorts.end(), port) != m_allowedPorts.end())
        return std::nullopt;
    return "destination port " + std::to_string(port) + " is not allowed";
}

std::optional<std::string> DestinationPolicy::refuseName(std::string_view host) const
{
    std::error_code notAnAddress;
    asio::ip::make_address(host, notAnAddress);
    // Text that parses as an IP address is left to refuseAddress. With local destinations allowed,
    // every name passes.
    if (!notAnAddress || m_allowLocal)
        return std::nullopt;
    std::string name = lowerCase(host);
    // A trailing root dot is dropped, so "printer.local." is judged as "printer.local". An empty
    // host has no dot and is refused as a single-label name.
    if (!name.empty() && name.back() == '.')
        name.pop_back();
    if (name.find('.') == std::string::npos)
        return "destination " + name + " is a single-label name";
    for (const std::string_view suffix : kLocalSuffixes) {
        // The suffix must follow a dot within a longer name. "router.lan" is refused, while
        // "example.plan" passes because the character before "lan" is 'p'.
        if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0
            && name[name.size() - suffix.size() - 1] == '.')
            return "destination " + name + " is a local-only name";
    }
    return std::nullopt;
}

std::optional<std::string> DestinationPolicy::refuseHome(const asio::ip::address &address) const
{
    // Exact matches against this machine's own and public addresses come first. Callers pass
    // addresses without a zone, the same form in which both lists are stored.
    if (contains(m_home.ownAddresses, address) || contains(m_publicAddresses, address))
        return "is an address of this machine";
    for (const NetworkPrefix &prefix : m_home.onLinkPrefixes)
        if (prefix.contains(address))
            return "is on a network of this machine (" + prefix.network.to_string() + "/"
                 + std::to_string(prefix.length) + ")";
    return std::nullopt;
}

std::optional<std::string> DestinationPolicy::refuseAddress(const asio::ip::address &given) const
{
    // Order matters: special range first, then this machine, then any IPv4 host the address leads
    // to. An allowed test range returns at once and skips the home checks.
    const asio::ip::address address = withoutZone(given);
    const std::string shown = "destination " + address.to_string();
    if (const std::optional<std::string_view> range = specialRange(address)) {
        if (m_allowLocal && isTestNetworkRange(*range))
            return std::nullopt;
        return shown + " is in a " + std::string(*range) + " range";
    }
    if (const auto home = refuseHome(address))
        return shown + " " + *home;

    // Where an IPv6 address leads to an IPv4 host, that host is judged too.
    std::optional<std::uint32_t> carried;
    // embeddedV4 covers the fixed forms. The local NAT64 prefixes are tried only when none of
    // those matched, and only the first prefix that contains the address is used.
    if (address.is_v6()) {
        carried = embeddedV4(address.to_v6().to_bytes());
        for (const NetworkPrefix &prefix : m_home.nat64Prefixes)
            if (!carried && prefix.contains(address))
                carried = ipv4InNat64(address.to_v6(), prefix.length);
    }
    // Nothing carried and nothing refused above means the address is allowed.
    if (!carried)
        return std::nullopt;
    const asio::ip::address_v4 target(*carried);
    if (const std::optional<std::string_view> range = v4Range(*carried)) {
        if (m_allowLocal && isTestNetworkRange(*range))
            return std::nullopt;
        return shown + " leads to " + target.to_string() + ", in a " + std::string(*range) + " range";
    }
    // This catches, for example, a 6to4 address carrying this machine's public IPv4. v6Range
    // passed it because that IPv4 lies in no special range.
    if (const auto home = refuseHome(target))
        return shown + " leads to " + target.to_string() + ", which " + *home;
    return std::nullopt;
}

} // namespace orvex::companion
