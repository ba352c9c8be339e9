/*
 * Reads this machine's IPv4 and IPv6 addresses with getifaddrs for interfaces that are up, pairing
 * each with the prefix length its netmask gives. systemInterfaceSource hands out this reader; read
 * throws std::system_error when the list cannot be obtained.
 */
#include "agent/interface_source.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <bit>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace orvex::companion {

namespace {

unsigned int prefixLength(const sockaddr *netmask)
{
    if (!netmask)
        return 0;
    unsigned int length = 0;
    const unsigned char *bytes = nullptr;
    std::size_t size = 0;
    if (netmask->sa_family == AF_INET) {
        bytes = reinterpret_cast<const unsigned char *>(&reinterpret_cast<const sockaddr_in *>(netmask)->sin_addr);
        size = 4;
    } else if (netmask->sa_family == AF_INET6) {
        bytes = reinterpret_cast<const unsigned char *>(&reinterpret_cast<const sockaddr_in6 *>(netmask)->sin6_addr);
        size = 16;
    }
    for (std::size_t i = 0; i < size; ++i)
        length += static_cast<unsigned int>(std::popcount(bytes[i]));
    return length;
}

class GetifaddrsSource : public InterfaceSource
{
public:
    std::vector<InterfaceAddress> read() override
    {
        ifaddrs *list = nullptr;
        if (::getifaddrs(&list) != 0)
            throw std::system_error(errno, std::generic_category(), "cannot read the interface addresses");
        std::vector<InterfaceAddress> addresses;
        for (const ifaddrs *entry = list; entry; entry = entry->ifa_next) {
            // Entries without an address and interfaces that are down are skipped; families other
            // than IPv4 and IPv6 fall through unrecorded.
            if (!entry->ifa_addr || !(entry->ifa_flags & IFF_UP))
                continue;
            if (entry->ifa_addr->sa_family == AF_INET) {
                // The address bytes are copied out because the list is freed before returning.
                asio::ip::address_v4::bytes_type bytes{};
                std::memcpy(bytes.data(), &reinterpret_cast<const sockaddr_in *>(entry->ifa_addr)->sin_addr, 4);
                addresses.push_back({asio::ip::address_v4(bytes), prefixLength(entry->ifa_netmask)});
            } else if (entry->ifa_addr->sa_family == AF_INET6) {
                asio::ip::address_v6::bytes_type bytes{};
                std::memcpy(bytes.data(), &reinterpret_cast<const sockaddr_in6 *>(entry->ifa_addr)->sin6_addr, 16);
                addresses.push_back({asio::ip::address_v6(bytes), prefixLength(entry->ifa_netmask)});
            }
        }
        ::freeifaddrs(list);
        return addresses;
    }
};

} // namespace

std::unique_ptr<InterfaceSource> systemInterfaceSource()
{
    return std::make_unique<GetifaddrsSource>();
}

} // namespace orvex::companion
