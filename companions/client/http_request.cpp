#include "client/http_request.h"

#include "common/command_line.h"
#include "common/relay_protocol.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>
#include <vector>

namespace orvex::companion {

namespace {

std::string lower(std::string_view text)
{
    std::string lowered(text);
    // tolower gets the byte as unsigned char, since a negative char value would be undefined
    // behaviour for it.
    std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lowered;
}

// RFC 9110 token characters, which field names and methods are made of.
bool isToken(std::string_view text)
{
    return !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) {
        return std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    });
}

// Headers of the proxy leg alone, and Host, which is set anew. Transfer-Encoding
// stays: the body goes on as it came.
constexpr std::array<std::string_view, 8> kDroppedHeaders{"connection", "keep-alive", "proxy-connection",
                                                      "proxy-authorization", "proxy-authenticate", "te",
                                                      "upgrade", "host"};

std::string_view trimmed(std::string_view text)
{
    // Only spaces and tabs are stripped: "  keep-alive\t" becomes "keep-alive".
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

// The head's lines without their CRLF, up to the empty line.
std::vector<std::string_view> headLines(std::string_view head)
{
    std::vector<std::string_view> lines;
    for (;;) {
        const auto end = head.find("\r\n");
        // A head that stops before a CRLF is rejected, and so is one cut off before its blank
        // line.
        if (end == std::string_view::npos)
            throw BadRequest("malformed request head");
        const std::string_view line = head.substr(0, end);
        head.remove_prefix(end + 2);
        // A line can only hold a lone CR or LF here, because it was cut at the first CRLF.
        if (line.find_first_of("\r\n") != std::string_view::npos)
            throw BadRequest("line ends other than CRLF");
        if (line.empty())
            break;
        lines.push_back(line);
    }
    // Nothing may follow the blank line, and a head made only of "\r\n" has no request line.
    if (!head.empty() || lines.empty())
        throw BadRequest("malformed request head");
    return lines;
}

HostPort authority(const std::string &text, unsigned short defaultPort)
{
    // A colon counts as a port separator unless the text ends in ']': "[::1]" falls through to the
    // bracket case, "[::1]:8080" and "a.example:81" go to parseHostPort, and "a.example" gets the
    // default port.
    const bool hasPort = text.rfind(':') != std::string::npos && text.back() != ']';
    if (hasPort)
        return parseHostPort(text);
    // front() is safe because the only caller rejects an empty authority first.
    if (text.front() == '[') {
        if (text.size() < 2 || text.back() != ']')
            throw BadRequest("invalid request target");
        return {text.substr(1, text.size() - 2), defaultPort};
    }
    return {text, defaultPort};
}

} // namespace

ProxyRequest parseProxyRequest(const std::string &head)
{
    const std::vector<std::string_view> lines = headLines(head);
    const std::string_view requestLine = lines.front();
    const auto firstSpace = requestLine.find(' ');
    // When there is no first space, npos carries through, so the single check below catches both
    // missing spaces.
    const auto secondSpace = firstSpace == std::string_view::npos ? firstSpace : requestLine.find(' ', firstSpace + 1);
    if (secondSpace == std::string_view::npos)
        throw BadRequest("malformed request line");
    const std::string method(requestLine.substr(0, firstSpace));
    const std::string target(requestLine.substr(firstSpace + 1, secondSpace - firstSpace - 1));
    const std::string_view version = requestLine.substr(secondSpace + 1);
    // The version must be exactly eight bytes of the form HTTP/1.d: "HTTP/1.1" passes, while
    // "HTTP/2" and "HTTP/1.10" fail.
    if (!isToken(method) || target.empty() || target.find_first_of(" \t") != std::string::npos
        || version.size() != 8 || version.substr(0, 7) != "HTTP/1." || !std::isdigit(static_cast<unsigned char>(version[7])))
        throw BadRequest("malformed request line");

    struct Field
    {
        std::string_view name;
        std::string_view line;
    };
    std::vector<Field> fields;
    std::vector<std::string> named;   // the names Connection lists
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const auto colon = lines[i].find(':');
        // No whitespace before the colon (and so no folded continuation lines).
        if (colon == std::string_view::npos || !isToken(lines[i].substr(0, colon)))
            throw BadRequest("malformed header line");
        fields.push_back({lines[i].substr(0, colon), lines[i]});
        // The field name is compared in lower case, so the Connection list is gathered however the
        // header is spelled; an empty item from ",," is stored as an empty string and can never
        // match a name, because names are non-empty tokens.
        if (lower(fields.back().name) == "connection") {
            std::string_view list = lines[i].substr(colon + 1);
            while (!list.empty()) {
                const auto comma = list.find(',');
                named.push_back(lower(trimmed(list.substr(0, comma))));
                // With no comma left, the rest of the list is consumed; otherwise parsing resumes
                // just after the comma.
                list.remove_prefix(comma == std::string_view::npos ? list.size() : comma + 1);
            }
        }
    }

    ProxyRequest request{method, {}, 0, {}};
    HostPort destination;
    std::string authorityText;
    std::string path;
    try {
        if (method == "CONNECT") {
            destination = parseHostPort(target);
        } else {
            const std::string scheme = "http://";
            if (lower(target.substr(0, scheme.size())) != scheme)
                throw BadRequest("only CONNECT and absolute http:// requests are proxied");
            const std::string rest = target.substr(scheme.size());
            const auto slash = rest.find('/');
            authorityText = rest.substr(0, slash);
            if (authorityText.empty() || authorityText.find_first_of("@?#") != std::string::npos)
                throw BadRequest("invalid request target");
            destination = authority(authorityText, 80);
            path = slash == std::string::npos ? "/" : rest.substr(slash);
        }
    } catch (const UsageError &) {
        throw BadRequest("invalid request target");
    }
    // Both CONNECT and absolute-form hosts must pass the relay's host check before anything is
    // dialed.
    if (!relay::isValidHost(destination.host))
        throw BadRequest("invalid request target");
    request.host = destination.host;
    request.port = destination.port;
    if (method == "CONNECT")
        return request;

    std::string origin = method + " " + path + " " + std::string(version) + "\r\nHost: " + authorityText + "\r\n";
    for (const Field &field : fields) {
        const std::string name = lower(field.name);
        if (std::find(kDroppedHeaders.begin(), kDroppedHeaders.end(), name) == kDroppedHeaders.end()
            && std::find(named.begin(), named.end(), name) == named.end())
            origin += std::string(field.line) + "\r\n";
    }
    // Each proxied connection carries this one request, so the server is told to close once it has
    // answered.
    origin += "Connection: close\r\n\r\n";
    request.originHead = std::move(origin);
    return request;
}

} // namespace orvex::companion
