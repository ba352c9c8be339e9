/*
 * Serves one SOCKS5 connection. negotiate reads the greeting, accepts only the no-authentication
 * method and decodes the request, all within the handshake deadline. Next, a stream place is taken
 * from Occupancy and the dialer opens a relay stream. A single reply then tells the client the
 * outcome, and on success splice joins the two sides. Relay refusals become SOCKS reply codes
 * through replyFor, and a peer that offers no usable method is closed without a reply.
 */
#include "client/socks5.h"

#include "client/socks5_request.h"
#include "common/relay_protocol.h"
#include "common/splice.h"
#include "common/stream_deadline.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace orvex::companion {

namespace {

constexpr std::uint8_t kNoAuthentication = 0;
constexpr std::uint8_t kNoAcceptableMethod = 0xff;

// The relay's refusal in SOCKS terms; the reason itself has no place in a SOCKS reply.
socks5::Reply replyFor(int relayStatus)
{
    // Relay 401, 403 and 426 become not allowed, 404 network unreachable, 502 connection refused,
    // 504 host unreachable, and any other code a general failure.
    switch (relayStatus) {
    case 401:
    case 403:
    case 426:
        return socks5::kNotAllowed;
    case 404:
        return socks5::kNetworkUnreachable;
    case 502:
        return socks5::kConnectionRefused;
    case 504:
        return socks5::kHostUnreachable;
    default:
        return socks5::kGeneralFailure;
    }
}

asio::awaitable<void> sendReply(TcpSocket &client, socks5::Reply reply)
{
    const auto message = socks5::replyMessage(reply);
    co_await asio::async_write(client, asio::buffer(message), asio::use_awaitable);
}

// The method choice and the request; none when the peer offered no method we take.
asio::awaitable<std::optional<socks5::Decoded>> negotiate(TcpSocket &client)
{
    std::array<std::uint8_t, 2> greeting{};
    co_await asio::async_read(client, asio::buffer(greeting), asio::use_awaitable);
    // A wrong version or an empty method list ends the exchange without a byte being written back.
    if (greeting[0] != socks5::kVersion || greeting[1] == 0)
        co_return std::nullopt;
    // The method count is a single byte, so 255 entries hold any list a client can announce.
    std::array<std::uint8_t, 255> methods{};
    co_await asio::async_read(client, asio::buffer(methods.data(), greeting[1]), asio::use_awaitable);
    const bool noAuthOffered =
        std::find(methods.begin(), methods.begin() + greeting[1], kNoAuthentication) != methods.begin() + greeting[1];
    // 0xff tells the client that none of its methods is taken; it is sent before the exchange
    // ends.
    const std::array<std::uint8_t, 2> choice{socks5::kVersion, noAuthOffered ? kNoAuthentication : kNoAcceptableMethod};
    co_await asio::async_write(client, asio::buffer(choice), asio::use_awaitable);
    if (!noAuthOffered)
        co_return std::nullopt;

    std::vector<std::uint8_t> request;
    std::array<std::uint8_t, socks5::kLongestRequest> chunk{};
    for (;;) {
        // Tried first on the empty vector, and again after each read until the decoder returns a
        // target or a refusal.
        const socks5::Decoded decoded = socks5::decodeRequest(request);
        if (!std::holds_alternative<socks5::NeedMore>(decoded))
            co_return decoded;
        // Never past the request: what follows it belongs to the stream.
        const std::size_t count = co_await client.async_read_some(
            asio::buffer(chunk.data(), socks5::kLongestRequest - request.size()), asio::use_awaitable);
        // count is at most the room left below kLongestRequest, so the request never grows past
        // it.
        request.insert(request.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(count));
    }
}

} // namespace

asio::awaitable<void> serveSocks5(std::unique_ptr<TcpSocket> client, RelayDialer &dialer, const ClientLimits &limits,
                                  Occupancy &occupancy)
{
    std::optional<socks5::Decoded> decoded;
    {
        const StreamDeadline deadline(*client, limits.handshake);
        decoded = co_await negotiate(*client);
    }
    // No method was agreed: returning destroys the socket without sending a reply.
    if (!decoded)
        co_return;
    // The decoder's own refusal is sent before any stream place is taken.
    if (const auto *refuse = std::get_if<socks5::Refuse>(&*decoded)) {
        co_await sendReply(*client, refuse->reply);
        co_return;
    }
    std::shared_ptr<void> slot = occupancy.enterStream();
    // Unlike HTTP, a full ceiling can only be reported as a general failure.
    if (!slot) {
        co_await sendReply(*client, socks5::kGeneralFailure);
        co_return;
    }
    const socks5::Target target = std::get<socks5::Target>(*decoded);
    socks5::Reply failure = socks5::kGeneralFailure;
    OpenedStream opened;
    try {
        opened = co_await dialer.open(target.host, target.port);
    } catch (const RelayRefusal &refusal) {
        failure = replyFor(refusal.code);
    } catch (const relay::ProtocolError &) {
        // A relay answer that breaks the protocol is reported as host unreachable.
        failure = socks5::kHostUnreachable;
    } catch (const std::exception &) {
        failure = socks5::kGeneralFailure;
    }
    // An empty stream means the dialer threw, and failure holds the reply chosen for that
    // exception.
    if (!opened.stream) {
        co_await sendReply(*client, failure);
        co_return;
    }
    co_await sendReply(*client, socks5::kSucceeded);
    // Nothing from the client waits to be forwarded because negotiate reads no further than the
    // request; the relay's buffered bytes go to the client, and the lambda keeps the stream slot.
    splice(std::move(client), std::move(opened.stream), std::string(), std::move(opened.buffered),
           [slot] {}, limits.idle);
}

} // namespace orvex::companion
