/*
 * Turns the SOCKS5 CONNECT request bytes received so far into NeedMore, a Refuse carrying a reply
 * code, or a Target with host, port and the request's length, and builds the fixed ten-byte reply.
 * decodeRequest first waits for the fixed header, then for the whole address and port. It checks
 * the command and the target only after that, so a refusal is given only for a complete request.
 */
#include "client/socks5_request.h"

#include <asio/ip/address_v4.hpp>
#include <asio/ip/address_v6.hpp>

#include <algorithm>
#include <array>

namespace orvex::companion::socks5 {

namespace {

constexpr std::uint8_t kConnect = 1;
constexpr std::uint8_t kIpv4 = 1;
constexpr std::uint8_t kDomain = 3;
constexpr std::uint8_t kIpv6 = 4;

} // namespace

Decoded decodeRequest(std::span<const std::uint8_t> bytes)
{
    // Five bytes reach a domain's length byte, the first point at which any request's full length
    // can be computed.
    if (bytes.size() < 5)
        return NeedMore{};
    if (bytes[0] != kVersion)
        return Refuse{kGeneralFailure};
    std::size_t addressLength = 0;
    std::size_t addressAt = 4;
    switch (bytes[3]) {
    case kIpv4:
        addressLength = 4;
        break;
    case kIpv6:
        addressLength = 16;
        break;
    case kDomain:
        // A domain carries its own length byte, so it starts at 5; a length of 0 leaves an empty
        // host, refused below.
        addressLength = bytes[4];
        addressAt = 5;
        break;
    default:
        return Refuse{kAddressTypeNotSupported};
    }
    // Example: IPv4 gives 4 + 4 + 2 = 10 bytes; an 11-byte domain gives 5 + 11 + 2 = 18.
    const std::size_t length = addressAt + addressLength + 2;
    if (bytes.size() < length)
        return NeedMore{};
    const std::span<const std::uint8_t> address = bytes.subspan(addressAt, addressLength);
    Target target;
    target.length = length;
    // The port is the last two bytes, high byte first: 0x01 0xBB gives 443.
    target.port = static_cast<std::uint16_t>(bytes[length - 2] << 8 | bytes[length - 1]);
    if (bytes[3] == kIpv4) {
        asio::ip::address_v4::bytes_type v4{};
        std::copy(address.begin(), address.end(), v4.begin());
        target.host = asio::ip::address_v4(v4).to_string();
    } else if (bytes[3] == kIpv6) {
        asio::ip::address_v6::bytes_type v6{};
        std::copy(address.begin(), address.end(), v6.begin());
        target.host = asio::ip::address_v6(v6).to_string();
    } else {
        target.host.assign(address.begin(), address.end());
    }
    if (bytes[1] != kConnect)
        return Refuse{kCommandNotSupported};
    if (target.host.empty() || target.port == 0)
        return Refuse{kHostUnreachable};
    return target;
}

std::array<std::uint8_t, 10> replyMessage(Reply reply)
{
    return {kVersion, reply, 0, kIpv4, 0, 0, 0, 0, 0, 0};
}

} // namespace orvex::companion::socks5
