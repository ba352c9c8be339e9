/*
 * Reads this machine's IPv4 and IPv6 unicast addresses with GetAdaptersAddresses, taking each
 * one's on-link prefix length from the system. systemInterfaceSource hands out this reader; read
 * returns an empty list when the system reports no adapters and throws std::system_error on other
 * failures.
 */
#include "agent/interface_source.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <cstring>
#include <stdexcept>
#include <system_error>

namespace orvex::companion {

namespace {

class AdaptersAddressesSource : public InterfaceSource
{
public:
    std::vector<InterfaceAddress> read() override
    {
        // Anycast, multicast and DNS server lists are skipped, leaving the unicast addresses read
        // below.
        constexpr ULONG kFlags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
        // The size the documentation advises; adapters may come between two calls.
        std::vector<unsigned char> buffer(15 * 1024);
        ULONG result = ERROR_BUFFER_OVERFLOW;
        // On overflow the call writes the size it needs into size; the buffer grows to that plus
        // 4096 bytes and the call repeats, at most four calls in all, after which a lasting
        // overflow is thrown as an error.
        for (int attempt = 0; attempt < 4 && result == ERROR_BUFFER_OVERFLOW; ++attempt) {
            ULONG size = static_cast<ULONG>(buffer.size());
            result = ::GetAdaptersAddresses(AF_UNSPEC, kFlags, nullptr,
                                            reinterpret_cast<IP_ADAPTER_ADDRESSES *>(buffer.data()), &size);
            if (result == ERROR_BUFFER_OVERFLOW)
                buffer.resize(size + 4096);
        }
        std::vector<InterfaceAddress> addresses;
        if (result == ERROR_NO_DATA)
            return addresses;
        if (result != NO_ERROR)
            throw std::system_error(static_cast<int>(result), std::system_category(),
                                    "cannot read the interface addresses");
        // The adapters and their addresses are linked lists inside buffer, which must stay alive
        // while they are walked.
        for (const auto *adapter = reinterpret_cast<const IP_ADAPTER_ADDRESSES *>(buffer.data()); adapter;
             adapter = adapter->Next) {
            // Also an adapter that is down: its addresses stay this machine's.
            for (const IP_ADAPTER_UNICAST_ADDRESS *unicast = adapter->FirstUnicastAddress; unicast;
                 unicast = unicast->Next) {
                const sockaddr *address = unicast->Address.lpSockaddr;
                // An entry without a socket address is skipped; families other than IPv4 and IPv6
                // are not recorded.
                if (!address)
                    continue;
                if (address->sa_family == AF_INET) {
                    asio::ip::address_v4::bytes_type bytes{};
                    std::memcpy(bytes.data(), &reinterpret_cast<const sockaddr_in *>(address)->sin_addr, 4);
                    addresses.push_back({asio::ip::address_v4(bytes), unicast->OnLinkPrefixLength});
                } else if (address->sa_family == AF_INET6) {
                    asio::ip::address_v6::bytes_type bytes{};
                    std::memcpy(bytes.data(), &reinterpret_cast<const sockaddr_in6 *>(address)->sin6_addr, 16);
                    addresses.push_back({asio::ip::address_v6(bytes), unicast->OnLinkPrefixLength});
                }
            }
        }
        return addresses;
    }
};

} // namespace

std::unique_ptr<InterfaceSource> systemInterfaceSource()
{
    return std::make_unique<AdaptersAddressesSource>();
}

} // namespace orvex::companion
