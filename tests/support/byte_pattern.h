#pragma once

#include <cstddef>
#include <string>

namespace orvex::test {

// Bytes that do not repeat at any short period, so a byte lost, doubled or
// moved shows in a comparison.
inline std::string bytePattern(std::size_t size)
{
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
    return bytes;
}

} // namespace orvex::test
