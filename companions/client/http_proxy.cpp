#include "client/http_proxy.h"

#include "common/command_line.h"
#include "common/relay_protocol.h"
#include "common/splice.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <sstream>

namespace orvex::companion {

namespace {

constexpr std::size_t kMaxRequestHead = 16 * 1024;

struct ProxyRequest
{
    std::string method;
    std::string host;
    unsigned short port = 0;
    std::string originHead;   // for absolute-form requests: the head to send to the server
};

std::string lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// Hop-by-hop headers of the proxy leg; the server leg gets "Connection: close"
// because one proxy connection carries one request.
bool isHopHeader(const std::string &name)
{
    const std::string key = lower(name);
    return key == "proxy-connection" || key == "proxy-authorization" || key == "connection" || key == "keep-alive";
}

HostPort authority(const std::string &text, unsigned short defaultPort)
{
    const bool hasPort = text.rfind(':') != std::string::npos && text.back() != ']';
    return hasPort ? parseHostPort(text) : HostPort{text.front() == '[' ? text.substr(1, text.size() - 2) : text,
                                                     defaultPort};
}

// Throws UsageError for anything that is not a proxy request we can carry.
ProxyRequest parseRequest(const std::string &head)
{
    std::istringstream lines(head);
    std::string requestLine;
    std::getline(lines, requestLine);
    if (!requestLine.empty() && requestLine.back() == '\r')
        requestLine.pop_back();
    std::istringstream words(requestLine);
    std::string method, target, version, extra;
    words >> method >> target >> version;
    if (method.empty() || target.empty() || version.rfind("HTTP/1.", 0) != 0 || (words >> extra))
        throw UsageError("malformed request line");

    ProxyRequest request{method, {}, 0, {}};
    if (method == "CONNECT") {
        const HostPort destination = parseHostPort(target);
        if (!relay::isValidHost(destination.host))
            throw UsageError("invalid request target");
        request.host = destination.host;
        request.port = destination.port;
        return request;
    }
    const std::string scheme = "http://";
    if (lower(target.substr(0, scheme.size())) != scheme)
        throw UsageError("only CONNECT and absolute http:// requests are proxied");
    const std::string rest = target.substr(scheme.size());
    const auto slash = rest.find('/');
    const std::string authorityText = rest.substr(0, slash);
    if (authorityText.empty() || authorityText.find('@') != std::string::npos)
        throw UsageError("invalid request target");
    const HostPort destination = authority(authorityText, 80);
    if (!relay::isValidHost(destination.host))
        throw UsageError("invalid request target");
    request.host = destination.host;
    request.port = destination.port;

    std::string origin = method + " " + (slash == std::string::npos ? "/" : rest.substr(slash)) + " " + version + "\r\n";
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty())
            break;
        const auto colon = line.find(':');
        if (colon == std::string::npos || colon == 0)
            throw UsageError("malformed header line");
        if (!isHopHeader(line.substr(0, colon)))
            origin += line + "\r\n";
    }
    origin += "Connection: close\r\n\r\n";
    request.originHead = origin;
    return request;
}

std::string errorAnswer(int status, const std::string &reason, const std::string &message)
{
    const std::string body = message + "\n";
    return "HTTP/1.1 " + std::to_string(status) + " " + reason
         + "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " + std::to_string(body.size())
         + "\r\nConnection: close\r\n\r\n" + body;
}

} // namespace

asio::awaitable<void> serveHttpProxy(std::unique_ptr<TcpSocket> client, RelayDialer &dialer)
{
    asio::streambuf buffer(kMaxRequestHead);
    std::error_code readError;
    const std::size_t headLength = co_await asio::async_read_until(
        *client, buffer, "\r\n\r\n", asio::redirect_error(asio::use_awaitable, readError));
    std::string answer;
    ProxyRequest request;
    if (readError == asio::error::not_found) {
        answer = errorAnswer(431, "Request Header Fields Too Large", "The request head is too large.");
    } else if (readError) {
        co_return;
    } else {
        const std::string head(asio::buffers_begin(buffer.data()), asio::buffers_begin(buffer.data()) + headLength);
        buffer.consume(headLength);
        try {
            request = parseRequest(head);
        } catch (const UsageError &error) {
            answer = errorAnswer(400, "Bad Request", error.what());
        }
    }

    OpenedStream opened;
    if (answer.empty()) {
        try {
            opened = co_await dialer.open(request.host, request.port);
        } catch (const RelayRefusal &refusal) {
            answer = errorAnswer(refusal.code == 504 ? 504 : 502, refusal.code == 504 ? "Gateway Timeout" : "Bad Gateway",
                                 "The relay refused the connection: " + std::string(refusal.what()));
        } catch (const std::exception &error) {
            answer = errorAnswer(502, "Bad Gateway", "The relay could not be reached: " + std::string(error.what()));
        }
    }
    if (!answer.empty()) {
        co_await asio::async_write(*client, asio::buffer(answer), asio::use_awaitable);
        closeStream(*client);
        co_return;
    }

    std::string toServer = relay::takeBuffered(buffer);
    if (request.method == "CONNECT") {
        const std::string established = "HTTP/1.1 200 Connection established\r\n\r\n";
        co_await asio::async_write(*client, asio::buffer(established), asio::use_awaitable);
    } else {
        toServer = request.originHead + toServer;
    }
    splice(std::move(client), std::move(opened.stream), std::move(toServer), std::move(opened.buffered));
}

} // namespace orvex::companion
