// The SOCKS5 request as a pure decoder: it needs more bytes, answers with a
// reply code, or names a target. A target is decoded from exactly its
// bytes, and every strict prefix of them asks for more.
#include "client/socks5_request.h"
#include "fuzz_check.h"

#include <variant>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *bytes, std::size_t size)
{
    using namespace orvex::companion::socks5;
    const std::span<const std::uint8_t> input(bytes, size);
    const Decoded decoded = decodeRequest(input);
    if (const auto *refuse = std::get_if<Refuse>(&decoded)) {
        FUZZ_CHECK(refuse->reply != kSucceeded);
        return 0;
    }
    const auto *target = std::get_if<Target>(&decoded);
    if (!target) {
        FUZZ_CHECK(size < kLongestRequest);
        return 0;
    }
    FUZZ_CHECK(target->length <= size && target->length <= kLongestRequest);
    FUZZ_CHECK(!target->host.empty() && target->port != 0);
    for (std::size_t length = 0; length < target->length; ++length)
        FUZZ_CHECK(std::holds_alternative<NeedMore>(decodeRequest(input.first(length))));
    const Decoded exact = decodeRequest(input.first(target->length));
    const auto *same = std::get_if<Target>(&exact);
    FUZZ_CHECK(same && same->host == target->host && same->port == target->port && same->length == target->length);
    return 0;
}
