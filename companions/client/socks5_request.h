#pragma once

#include <cstddef>
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <variant>

namespace orvex::companion::socks5 {

inline constexpr std::uint8_t kVersion = 5;

// Reply codes (RFC 1928).
enum Reply : std::uint8_t {
    kSucceeded = 0,
    kGeneralFailure = 1,
    kNotAllowed = 2,
    kNetworkUnreachable = 3,
    kHostUnreachable = 4,
    kConnectionRefused = 5,
    kCommandNotSupported = 7,
    kAddressTypeNotSupported = 8,
};

// The request after the method choice: VER CMD RSV ATYP ADDR PORT.
inline constexpr std::size_t kLongestRequest = 4 + 1 + 255 + 2;

struct NeedMore
{
};
// The request cannot be carried: answer with this code and close.
struct Refuse
{
    Reply reply;
};
struct Target
{
    std::string host;   // a name as sent, or an address in text form
    std::uint16_t port = 0;
    std::size_t length = 0;   // bytes of the request
};
using Decoded = std::variant<NeedMore, Refuse, Target>;

// Decodes a CONNECT request from what has arrived so far. Every strict
// prefix of a complete request needs more; a request is judged only once
// it is complete, so nothing the peer has not finished sending is answered.
Decoded decodeRequest(std::span<const std::uint8_t> bytes);

// The answer to a request: the reply code and a zero IPv4 address and port.
std::array<std::uint8_t, 10> replyMessage(Reply reply);

} // namespace orvex::companion::socks5
