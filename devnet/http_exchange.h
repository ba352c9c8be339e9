#pragma once

#include "common/tls.h"

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace orvex::devnet {

struct HttpRequest
{
    std::string method;
    std::string path;     // percent-decoded
    std::string query;    // as sent, without "?"
    std::map<std::string, std::string> headers;   // names in lower case
    std::string body;
    asio::ip::address peer;

    std::string header(const std::string &name) const;
    std::string queryValue(const std::string &name) const;   // percent-decoded; empty when absent
};

struct HttpResponse
{
    int status = 200;
    std::string contentType = "application/json";
    std::string body;

    static HttpResponse json(int status, const std::string &body);
    static HttpResponse text(int status, const std::string &body);
};

using HttpHandler = std::function<HttpResponse(const HttpRequest &)>;

// Parses a request head ("METHOD target HTTP/1.x" and header lines); false
// when it is not one. Exposed for the tests of the parser.
bool parseRequestHead(const std::string &head, HttpRequest &request);
std::string formatResponse(const HttpResponse &response);
std::string percentDecode(const std::string &text);

inline constexpr std::size_t kMaxHeadBytes = 16 * 1024;
inline constexpr std::size_t kMaxBodyBytes = 1024 * 1024;

// One request and its answer on an accepted stream; the connection closes
// after the answer. Malformed requests get 400, oversized ones 413/431.
template <class Stream>
asio::awaitable<void> serveHttpExchange(Stream &stream, asio::ip::address peer, const HttpHandler &handler)
{
    asio::streambuf buffer(kMaxHeadBytes);
    std::error_code error;
    const std::size_t headLength =
        co_await asio::async_read_until(stream, buffer, "\r\n\r\n", asio::redirect_error(asio::use_awaitable, error));
    HttpResponse response;
    HttpRequest request;
    request.peer = peer;
    if (error == asio::error::not_found) {
        response = HttpResponse::text(431, "request head too large");
    } else if (error) {
        co_return;
    } else {
        const std::string head(asio::buffers_begin(buffer.data()), asio::buffers_begin(buffer.data()) + headLength);
        buffer.consume(headLength);
        std::size_t length = 0;
        const bool parsed = parseRequestHead(head, request);
        const std::string declared = parsed ? request.header("content-length") : std::string();
        const bool lengthValid = declared.empty()
            || (declared.find_first_not_of("0123456789") == std::string::npos && declared.size() < 10);
        if (lengthValid && !declared.empty())
            length = std::stoul(declared);
        if (!parsed || !lengthValid) {
            response = HttpResponse::text(400, "malformed request");
        } else if (length > kMaxBodyBytes) {
            response = HttpResponse::text(413, "request body too large");
        } else {
            request.body = std::string(asio::buffers_begin(buffer.data()), asio::buffers_end(buffer.data()));
            if (request.body.size() > length)
                request.body.resize(length);
            if (request.body.size() < length) {
                std::string rest(length - request.body.size(), '\0');
                co_await asio::async_read(stream, asio::buffer(rest), asio::use_awaitable);
                request.body += rest;
            }
            response = handler(request);
        }
    }
    const std::string answer = formatResponse(response);
    co_await asio::async_write(stream, asio::buffer(answer), asio::use_awaitable);
    companion::closeStream(stream);
}

// Accepts connections forever and serves one exchange on each, over TLS when
// a context is given. A peer slower than exchangeLimit (handshake, request and
// answer) is cut off, so idle connections cannot pile up.
asio::awaitable<void> serveHttp(asio::ip::tcp::acceptor &acceptor, asio::ssl::context *tls, HttpHandler handler,
                                std::chrono::milliseconds exchangeLimit = std::chrono::seconds(15));

} // namespace orvex::devnet
