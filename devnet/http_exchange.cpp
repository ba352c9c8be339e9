/*
 * A small HTTP/1.x server. serveHttp spawns one coroutine per accepted connection, which
 * optionally completes a TLS handshake and then hands the stream to serveHttpExchange under one
 * deadline. parseRequestHead turns the head into an HttpRequest with lower-cased header names.
 * formatResponse builds replies that always say Connection: close.
 */
#include "http_exchange.h"

#include "common/accept_loop.h"
#include "common/stream_deadline.h"

#include <algorithm>
#include <cctype>
#include <sstream>

namespace orvex::devnet {

namespace {

std::string lower(std::string text)
{
    // The unsigned char parameter keeps tolower defined for bytes above 127.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

const char *reasonPhrase(int status)
{
    switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Payload Too Large";
    case 426: return "Upgrade Required";
    case 431: return "Request Header Fields Too Large";
    // Unlisted codes still get a phrase, so the status line stays well formed.
    default: return "Error";
    }
}

asio::awaitable<void> serveOne(std::unique_ptr<companion::TcpSocket> socket, asio::ssl::context *tls,
                               HttpHandler handler, std::chrono::milliseconds exchangeLimit)
{
    try {
        // The peer address is read before TLS takes over the socket. If the socket is already
        // disconnected this throws, and the connection is dropped silently.
        const asio::ip::address peer = socket->remote_endpoint().address();
        if (!tls) {
            const companion::StreamDeadline deadline(*socket, exchangeLimit);
            co_await serveHttpExchange(*socket, peer, handler);
            co_return;
        }
        companion::TlsStream stream(std::move(*socket), *tls);
        const companion::StreamDeadline deadline(stream, exchangeLimit);
        co_await stream.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
        co_await serveHttpExchange(stream, peer, handler);
    } catch (const std::exception &) {
        // A client that goes away mid-request is none of the server's business.
    }
}

} // namespace

std::string HttpRequest::header(const std::string &name) const
{
    const auto found = headers.find(lower(name));
    // Lookup ignores case because parseRequestHead stores names lower-cased. A missing header and
    // an empty one both give an empty string.
    return found == headers.end() ? std::string() : found->second;
}

std::string HttpRequest::queryValue(const std::string &name) const
{
    std::size_t start = 0;
    // Pairs are split on '&', both sides are percent-decoded, and the first matching name wins.
    // For "a=1&b=%41", queryValue("b") returns "A"; a bare "b" gives an empty string.
    while (start <= query.size()) {
        const auto end = query.find('&', start);
        const std::string pair = query.substr(start, end == std::string::npos ? std::string::npos : end - start);
        const auto equals = pair.find('=');
        if (percentDecode(pair.substr(0, equals)) == name)
            return equals == std::string::npos ? std::string() : percentDecode(pair.substr(equals + 1));
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return {};
}

HttpResponse HttpResponse::json(int status, const std::string &body)
{
    return {status, "application/json", body};
}

HttpResponse HttpResponse::text(int status, const std::string &body)
{
    return {status, "text/plain; charset=utf-8", body};
}

std::string percentDecode(const std::string &text)
{
    std::string decoded;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Only a '%' followed by two hex digits is decoded. "%4G" or a '%' near the end is copied
        // unchanged, and '+' is not turned into a space.
        if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1]))
            && std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            decoded += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            decoded += text[i];
        }
    }
    return decoded;
}

bool parseRequestHead(const std::string &head, HttpRequest &request)
{
    std::istringstream lines(head);
    std::string line;
    // Every line must end in CRLF. The request line must be exactly a method, a target starting
    // with '/', and an HTTP/1.x version.
    if (!std::getline(lines, line) || line.empty() || line.back() != '\r')
        return false;
    line.pop_back();
    std::istringstream words(line);
    std::string target, version, extra;
    words >> request.method >> target >> version;
    if (request.method.empty() || target.empty() || target.front() != '/' || version.rfind("HTTP/1.", 0) != 0
        || (words >> extra))
        return false;
    const auto question = target.find('?');
    // Only the path is decoded here; the query stays raw so queryValue can decode each pair.
    request.path = percentDecode(target.substr(0, question));
    request.query = question == std::string::npos ? std::string() : target.substr(question + 1);
    while (std::getline(lines, line)) {
        if (line.empty() || line.back() != '\r')
            return false;
        line.pop_back();
        // The blank line ends the head successfully; running out of lines before it counts as
        // failure.
        if (line.empty())
            return true;
        const auto colon = line.find(':');
        if (colon == std::string::npos || colon == 0)
            return false;
        std::string value = line.substr(colon + 1);
        // Surrounding spaces and tabs are trimmed, and a repeated header name keeps its last
        // value.
        value.erase(0, value.find_first_not_of(" \t"));
        value.erase(value.find_last_not_of(" \t") + 1);
        request.headers[lower(line.substr(0, colon))] = value;
    }
    return false;
}

std::string formatResponse(const HttpResponse &response)
{
    std::string text = "HTTP/1.1 " + std::to_string(response.status) + " " + reasonPhrase(response.status) + "\r\n";
    // A 204 gets no Content-Type, no Content-Length and no body.
    if (response.status != 204)
        text += "Content-Type: " + response.contentType + "\r\nContent-Length: " + std::to_string(response.body.size())
              + "\r\n";
    text += "Connection: close\r\n\r\n";
    if (response.status != 204)
        text += response.body;
    return text;
}

asio::awaitable<void> serveHttp(asio::ip::tcp::acceptor &acceptor, asio::ssl::context *tls, HttpHandler handler,
                               std::chrono::milliseconds exchangeLimit)
{
    co_await companion::acceptForever(acceptor, [&acceptor, tls, handler, exchangeLimit](companion::TcpSocket socket) {
        asio::co_spawn(acceptor.get_executor(),
                       serveOne(std::make_unique<companion::TcpSocket>(std::move(socket)), tls, handler, exchangeLimit),
                       asio::detached);
    });
}

} // namespace orvex::devnet
