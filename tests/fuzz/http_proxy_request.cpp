// The local proxy's HTTP request parser: a local program's request head.
// What it accepts names a host the relay can carry, and the head it sends on
// has CRLF lines, one Host, no hop-by-hop header (nor one the request's
// Connection headers name) and ends the connection.
#include "client/http_request.h"
#include "common/relay_protocol.h"
#include "fuzz_check.h"

#include <algorithm>
#include <cctype>
#include <set>
#include <string>

namespace {

std::string lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

std::string trimmed(const std::string &text)
{
    const auto first = text.find_first_not_of(" \t");
    return first == std::string::npos ? std::string() : text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// The header names the head's Connection headers list, in lower case.
std::set<std::string> namedInConnection(const std::string &head)
{
    std::set<std::string> named;
    std::size_t start = head.find("\r\n");
    for (std::size_t end; start != std::string::npos && (end = head.find("\r\n", start + 2)) != std::string::npos; start = end) {
        const std::string line = head.substr(start + 2, end - start - 2);
        const auto colon = line.find(':');
        if (colon == std::string::npos || lower(line.substr(0, colon)) != "connection")
            continue;
        std::string list = line.substr(colon + 1) + ",";
        for (std::size_t comma; (comma = list.find(',')) != std::string::npos; list.erase(0, comma + 1))
            named.insert(lower(trimmed(list.substr(0, comma))));
    }
    return named;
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
    const std::set<std::string> named = namedInConnection(head);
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
        else if (name != "host")   // both set anew by the proxy
            FUZZ_CHECK(!named.contains(name));
        hosts += name == "host" ? 1 : 0;
    }
    FUZZ_CHECK(start == origin.size() && hosts == 1);
    return 0;
}
