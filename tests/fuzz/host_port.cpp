// host:port as the companions read it from their command lines and the
// relay reads it from a client's target field: whatever is accepted comes
// back unchanged through the formatter.
#include "common/command_line.h"
#include "fuzz_check.h"

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *bytes, std::size_t size)
{
    const std::string text(reinterpret_cast<const char *>(bytes), size);
    using namespace orvex::companion;
    HostPort parsed;
    try {
        parsed = parseHostPort(text);
    } catch (const UsageError &) {
    }
    if (!parsed.host.empty()) {
        FUZZ_CHECK(parsed.port != 0);
        HostPort again;
        try {
            again = parseHostPort(formatHostPort(parsed.host, parsed.port));
        } catch (const UsageError &) {
            FUZZ_CHECK(!"a formatted host:port is refused");
        }
        FUZZ_CHECK(again.host == parsed.host && again.port == parsed.port);
    }
    try {
        for (const unsigned short port : parsePortList(text))
            FUZZ_CHECK(port != 0);
    } catch (const UsageError &) {
    }
    return 0;
}
