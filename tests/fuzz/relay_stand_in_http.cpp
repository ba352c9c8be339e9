// The relay stand-in's HTTP request head parser and percent decoding.
#include "fuzz_check.h"
#include "http_exchange.h"

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *bytes, std::size_t size)
{
    // The fuzz bytes, zero bytes included, become one string, so the head parser and both
    // decodings see the same input.
    const std::string text(reinterpret_cast<const char *>(bytes), size);
    using namespace orvex::devnet;

    orvex::devnet::HttpRequest request;
    // Only a head that parses is examined further; the two lookups just have to run over whatever
    // fields the parse filled in.
    if (parseRequestHead(text, request)) {
        FUZZ_CHECK(!request.method.empty());
        (void)request.queryValue("platform");
        (void)request.header("content-length");
    }

    const std::string decoded = percentDecode(text);
    // Each %XX triple shrinks to one byte and other bytes pass through, so decoding never
    // lengthens the text.
    FUZZ_CHECK(decoded.size() <= text.size());
    if (text.find('%') == std::string::npos)
        FUZZ_CHECK(decoded == text);
    // Every byte written as %XX comes back as itself.
    static const char digits[] = "0123456789ABCDEF";
    std::string encoded;
    // Every byte, printable or not, is spelt as two uppercase hex digits, e.g. 0x2F becomes "%2F"
    // from digits[2] and digits[15].
    for (const unsigned char byte : text) {
        encoded += '%';
        encoded += digits[byte >> 4];
        encoded += digits[byte & 15];
    }
    FUZZ_CHECK(percentDecode(encoded) == text);
    return 0;
}
