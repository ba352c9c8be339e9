// The local proxy's HTTP request parser: a local program's request head.
// What it accepts names a host the relay can carry, and the head it sends on
// has CRLF lines, one Host, no hop-by-hop header and ends the connection.
#include "client/http_request.h"
#include "common/relay_protocol.h"
#include "fuzz_check.h"

#include <algorithm>
#include <cctype>
#include <string>

namespace {

std::string lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *bytes, std::size_t size)
{
    const std::string head(reinterpret_cast<const char *>(bytes), size);
    using namespace orvex::companion;
    ProxyRequest request;
    try {
        request = parseProxyRequest(head);
    } catch (const BadRequest &) {
        return 0;
    }
    FUZZ_CHECK(orvex::relay::isValidHost(request.host) && request.port != 0);
    if (request.method == "CONNECT") {
        FUZZ_CHECK(request.originHead.empty());
        return 0;
    }
    const std::string &origin = request.originHead;
    const std::string ending = "\r\nConnection: close\r\n\r\n";
    FUZZ_CHECK(origin.size() > ending.size() && origin.compare(origin.size() - ending.size(), ending.size(), ending) == 0);
    std::size_t lines = 0;
    std::size_t hosts = 0;
    std::size_t start = 0;
    for (std::size_t end; (end = origin.find("\r\n", start)) != std::string::npos; start = end + 2) {
        const std::string line = origin.substr(start, end - start);
        FUZZ_CHECK(line.find_first_of("\r\n") == std::string::npos);
        if (lines++ == 0 || line.empty())
            continue;
        const std::string name = lower(line.substr(0, line.find(':')));
        FUZZ_CHECK(name != "proxy-connection" && name != "proxy-authorization" && name != "keep-alive" && name != "te"
                   && name != "upgrade");
        if (name == "connection")
            FUZZ_CHECK(line == "Connection: close");
        hosts += name == "host" ? 1 : 0;
    }
    FUZZ_CHECK(start == origin.size() && hosts == 1);
    return 0;
}
