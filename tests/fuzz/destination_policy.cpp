// The exit agent's destination policy against a table of special-purpose
// ranges written here on their own (from the IANA registries): every
// address in them is refused, also when an IPv6 form carries it, and every
// other address is opened. An address of the fuzzer's home network, or in
// one of its prefixes, is refused; so is every local-only name.
#include "agent/destination_policy.h"
#include "fuzz_check.h"

#include <asio/ip/network_v4.hpp>
#include <asio/ip/network_v6.hpp>
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <string>

namespace {

// Each entry is a CIDR range whose every address the policy must refuse; both tables are parsed
// again at every lookup.
constexpr std::array kSpecialV4{"0.0.0.0/8",      "10.0.0.0/8",      "100.64.0.0/10",  "127.0.0.0/8",
                                "169.254.0.0/16", "172.16.0.0/12",   "192.0.0.0/24",   "192.0.2.0/24",
                                "192.88.99.0/24", "192.168.0.0/16",  "198.18.0.0/15",  "198.51.100.0/24",
                                "203.0.113.0/24", "224.0.0.0/4",     "240.0.0.0/4"};
constexpr std::array kSpecialV6{"::/128",       "::1/128",       "64:ff9b:1::/48", "100::/64",  "2001:2::/48",
                                "2001:10::/28", "2001:20::/28",  "2001:db8::/32",  "3fff::/20", "5f00::/16",
                                "fc00::/7",     "fe80::/10",     "fec0::/10",      "ff00::/8"};

bool inV4Table(const asio::ip::address_v4 &address)
{
    return std::any_of(kSpecialV4.begin(), kSpecialV4.end(), [&](const char *range) {
        const asio::ip::network_v4 network = asio::ip::make_network_v4(range);
        return (address.to_uint() & network.netmask().to_uint()) == network.network().to_uint();
    });
}

// Rebuilding the address as a network of the range's prefix length and taking canonical() clears
// its host bits, so equality means the address lies inside the range.
bool inV6Table(const asio::ip::address_v6 &address)
{
    return std::any_of(kSpecialV6.begin(), kSpecialV6.end(), [&](const char *range) {
        const asio::ip::network_v6 network = asio::ip::make_network_v6(range);
        return asio::ip::network_v6(address, network.prefix_length()).canonical() == network.canonical();
    });
}

bool inV6Range(const asio::ip::address_v6 &address, const char *range)
{
    const asio::ip::network_v6 network = asio::ip::make_network_v6(range);
    return asio::ip::network_v6(address, network.prefix_length()).canonical() == network.canonical();
}

// Copies the four bytes starting at index at into an IPv4 address; inverted flips every bit, as
// Teredo stores its client address.
asio::ip::address_v4 v4At(const asio::ip::address_v6::bytes_type &bytes, std::size_t at, bool inverted = false)
{
    asio::ip::address_v4::bytes_type v4{};
    for (std::size_t i = 0; i < 4; ++i)
        v4[i] = static_cast<unsigned char>(inverted ? ~bytes[at + i] : bytes[at + i]);
    return asio::ip::address_v4(v4);
}

// Whether the table says the address must be refused.
bool special(const asio::ip::address &address)
{
    if (address.is_v4())
        return inV4Table(address.to_v4());
    const asio::ip::address_v6 v6 = address.to_v6();
    // The IPv6 table comes first, so ::1 and :: are refused by it before the embedded forms below,
    // whose ::/96 also covers them.
    if (inV6Table(v6))
        return true;
    const auto bytes = v6.to_bytes();
    // Forms that lead to an IPv4 host: mapped, compatible, NAT64, 6to4, Teredo.
    if (inV6Range(v6, "::ffff:0:0/96") || inV6Range(v6, "::/96") || inV6Range(v6, "64:ff9b::/96"))
        return inV4Table(v4At(bytes, 12));
    // 6to4 holds it in bytes 2 to 5: 2002:c0a8:101::1 yields 192.168.1.1.
    if (inV6Range(v6, "2002::/16"))
        return inV4Table(v4At(bytes, 2));
    if (inV6Range(v6, "2001::/32"))
        return inV4Table(v4At(bytes, 12, true));
    return false;
}

// One bool picks the family, then four or sixteen bytes make the address.
asio::ip::address addressFrom(FuzzedDataProvider &provider)
{
    if (provider.ConsumeBool()) {
        asio::ip::address_v4::bytes_type bytes{};
        for (auto &byte : bytes)
            byte = provider.ConsumeIntegral<unsigned char>();
        return asio::ip::address_v4(bytes);
    }
    asio::ip::address_v6::bytes_type bytes{};
    for (auto &byte : bytes)
        byte = provider.ConsumeIntegral<unsigned char>();
    return asio::ip::address_v6(bytes);
}

constexpr std::array kLocalSuffixes{"local", "localhost", "lan", "home", "home.arpa", "internal", "intranet", "corp"};

bool localName(std::string name)
{
    // Lowercasing and dropping one trailing dot make NAS.Home.Arpa. read as nas.home.arpa; a name
    // with no dot left counts as local.
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    if (!name.empty() && name.back() == '.')
        name.pop_back();
    if (name.find('.') == std::string::npos)
        return true;
    // A suffix counts only after a dot with something before it: printer.lan matches, but x.myhome
    // does not match home.
    return std::any_of(kLocalSuffixes.begin(), kLocalSuffixes.end(), [&](const std::string &suffix) {
        return name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0
            && name[name.size() - suffix.size() - 1] == '.';
    });
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *bytes, std::size_t size)
{
    using namespace orvex::companion;
    FuzzedDataProvider provider(bytes, size);
    const asio::ip::address destination = addressFrom(provider);
    // No home network is set here, so refusals must match the table exactly, both ways.
    const DestinationPolicy policy({443}, false);
    FUZZ_CHECK(policy.refuseAddress(destination).has_value() == special(destination));

    // A home network: the fuzzer's interface address and prefix length.
    const asio::ip::address own = addressFrom(provider);
    // 0 to 32 for IPv4 or 0 to 128 for IPv6, so the prefix can span anything from one address to
    // the whole family.
    const unsigned int length = provider.ConsumeIntegralInRange<unsigned int>(0, own.is_v4() ? 32 : 128);
    DestinationPolicy home({443}, false);
    home.setHomeNetwork(HomeNetwork::fromInterfaces({{own, length}}));
    FUZZ_CHECK(home.refuseAddress(own).has_value());
    if (NetworkPrefix::covering(own, length).contains(destination))
        FUZZ_CHECK(home.refuseAddress(destination).has_value());
    // Setting a home network may only add refusals: whatever the plain policy refuses, the home
    // one refuses too.
    if (policy.refuseAddress(destination))
        FUZZ_CHECK(home.refuseAddress(destination).has_value());

    const std::string name = provider.ConsumeRemainingBytesAsString();
    std::error_code notAnAddress;
    // The error_code form reports a failed parse instead of throwing; text that parses as an
    // address must never be refused as a name.
    asio::ip::make_address(name, notAnAddress);
    if (notAnAddress)
        FUZZ_CHECK(policy.refuseName(name).has_value() == localName(name));
    else
        FUZZ_CHECK(!policy.refuseName(name).has_value());
    return 0;
}
