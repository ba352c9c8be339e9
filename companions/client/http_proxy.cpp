/*
 * Serves one HTTP proxy connection. It reads the request head under the handshake deadline, takes
 * a stream place from Occupancy, parses the head and asks the dialer for a relay stream. The first
 * failure along the way sets a plain-text error answer, and each later step runs only while no
 * answer is set; an error answer is written and the connection closed. On success CONNECT gets a
 * 200 line before raw bytes flow, while an absolute-form request has its rewritten origin head
 * sent ahead of whatever the client already sent.
 */
#include "client/http_proxy.h"

#include "client/http_request.h"
#include "common/relay_protocol.h"
#include "common/splice.h"
#include "common/stream_deadline.h"

namespace orvex::companion {

namespace {

// Caps the streambuf, so a head with no blank line within 16 KiB makes async_read_until end with
// not_found, which becomes the 431 answer.
constexpr std::size_t kMaxRequestHead = 16 * 1024;

std::string errorAnswer(int status, const std::string &reason, const std::string &message)
{
    // Content-Length counts the added newline: a 4-byte message gives a body of 5.
    const std::string body = message + "\n";
    return "HTTP/1.1 " + std::to_string(status) + " " + reason
         + "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " + std::to_string(body.size())
         + "\r\nConnection: close\r\n\r\n" + body;
}

} // namespace

asio::awaitable<void> serveHttpProxy(std::unique_ptr<TcpSocket> client, RelayDialer &dialer, const ClientLimits &limits,
                                     Occupancy &occupancy)
{
    asio::streambuf buffer(kMaxRequestHead);
    std::error_code readError;
    std::size_t headLength = 0;
    {
        // The deadline's scope ends at the brace, so it bounds only the head read; the relay leg
        // runs under the dialer's own limits.
        const StreamDeadline deadline(*client, limits.handshake);
        headLength = co_await asio::async_read_until(*client, buffer, "\r\n\r\n",
                                                     asio::redirect_error(asio::use_awaitable, readError));
    }
    std::string answer;
    ProxyRequest request;
    std::shared_ptr<void> slot;
    // Tested before the general error so that an oversized head still gets an answer; any other
    // read failure, such as the peer leaving or the deadline, ends silently.
    if (readError == asio::error::not_found) {
        answer = errorAnswer(431, "Request Header Fields Too Large", "The request head is too large.");
    } else if (readError) {
        co_return;
    } else if (slot = occupancy.enterStream(); !slot) {
        answer = errorAnswer(503, "Service Unavailable", "The local proxy is carrying as many streams as it can.");
    } else {
        // headLength includes the blank line, so bytes read past it, such as the start of a body,
        // stay in the buffer for the server.
        const std::string head(asio::buffers_begin(buffer.data()), asio::buffers_begin(buffer.data()) + headLength);
        buffer.consume(headLength);
        try {
            request = parseProxyRequest(head);
        } catch (const BadRequest &error) {
            answer = errorAnswer(400, "Bad Request", error.what());
        }
    }

    OpenedStream opened;
    if (answer.empty()) {
        try {
            opened = co_await dialer.open(request.host, request.port);
        } catch (const RelayRefusal &refusal) {
            // Only a relay 504 is passed on as 504; every other refusal code becomes 502.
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
    // The empty lambda only holds a copy of slot, so the stream keeps its Occupancy place for as
    // long as splice keeps the lambda.
    splice(std::move(client), std::move(opened.stream), std::move(toServer), std::move(opened.buffered),
           [slot] {}, limits.idle);
}

} // namespace orvex::companion
