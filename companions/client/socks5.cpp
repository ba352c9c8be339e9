#include "client/socks5.h"

#include "common/relay_protocol.h"
#include "common/splice.h"

#include <array>
#include <cstdint>

namespace orvex::companion {

namespace {

constexpr std::uint8_t kVersion = 5;
constexpr std::uint8_t kNoAuthentication = 0;
constexpr std::uint8_t kNoAcceptableMethod = 0xff;
constexpr std::uint8_t kConnect = 1;
constexpr std::uint8_t kIpv4 = 1;
constexpr std::uint8_t kDomain = 3;
constexpr std::uint8_t kIpv6 = 4;

enum Reply : std::uint8_t {
    kSucceeded = 0,
    kGeneralFailure = 1,
    kNotAllowed = 2,
    kNetworkUnreachable = 3,
    kHostUnreachable = 4,
    kConnectionRefused = 5,
    kCommandNotSupported = 7,
    kAddressTypeNotSupported = 8,
};

// The relay's refusal in SOCKS terms; the reason itself has no place in a SOCKS reply.
Reply replyFor(int relayStatus)
{
    switch (relayStatus) {
    case 401:
    case 403:
    case 426:
        return kNotAllowed;
    case 404:
        return kNetworkUnreachable;
    case 502:
        return kConnectionRefused;
    case 504:
        return kHostUnreachable;
    default:
        return kGeneralFailure;
    }
}

asio::awaitable<void> sendReply(TcpSocket &client, Reply reply)
{
    const std::array<std::uint8_t, 10> message{kVersion, reply, 0, kIpv4, 0, 0, 0, 0, 0, 0};
    co_await asio::async_write(client, asio::buffer(message), asio::use_awaitable);
}

asio::awaitable<std::uint16_t> readPort(TcpSocket &client)
{
    std::array<std::uint8_t, 2> port{};
    co_await asio::async_read(client, asio::buffer(port), asio::use_awaitable);
    co_return static_cast<std::uint16_t>(port[0] << 8 | port[1]);
}

} // namespace

asio::awaitable<void> serveSocks5(std::unique_ptr<TcpSocket> client, RelayDialer &dialer)
{
    std::array<std::uint8_t, 2> greeting{};
    co_await asio::async_read(*client, asio::buffer(greeting), asio::use_awaitable);
    if (greeting[0] != kVersion || greeting[1] == 0)
        co_return;
    std::array<std::uint8_t, 255> methods{};
    co_await asio::async_read(*client, asio::buffer(methods.data(), greeting[1]), asio::use_awaitable);
    const bool noAuthOffered =
        std::find(methods.begin(), methods.begin() + greeting[1], kNoAuthentication) != methods.begin() + greeting[1];
    const std::array<std::uint8_t, 2> choice{kVersion, noAuthOffered ? kNoAuthentication : kNoAcceptableMethod};
    co_await asio::async_write(*client, asio::buffer(choice), asio::use_awaitable);
    if (!noAuthOffered)
        co_return;

    std::array<std::uint8_t, 4> request{};
    co_await asio::async_read(*client, asio::buffer(request), asio::use_awaitable);
    if (request[0] != kVersion)
        co_return;
    std::string host;
    switch (request[3]) {
    case kIpv4: {
        asio::ip::address_v4::bytes_type bytes{};
        co_await asio::async_read(*client, asio::buffer(bytes), asio::use_awaitable);
        host = asio::ip::address_v4(bytes).to_string();
        break;
    }
    case kIpv6: {
        asio::ip::address_v6::bytes_type bytes{};
        co_await asio::async_read(*client, asio::buffer(bytes), asio::use_awaitable);
        host = asio::ip::address_v6(bytes).to_string();
        break;
    }
    case kDomain: {
        std::uint8_t length = 0;
        co_await asio::async_read(*client, asio::buffer(&length, 1), asio::use_awaitable);
        host.resize(length);
        co_await asio::async_read(*client, asio::buffer(host), asio::use_awaitable);
        break;
    }
    default:
        co_await sendReply(*client, kAddressTypeNotSupported);
        co_return;
    }
    const std::uint16_t port = co_await readPort(*client);
    if (request[1] != kConnect) {
        co_await sendReply(*client, kCommandNotSupported);
        co_return;
    }
    if (host.empty() || port == 0) {
        co_await sendReply(*client, kHostUnreachable);
        co_return;
    }

    Reply failure = kGeneralFailure;
    OpenedStream opened;
    try {
        opened = co_await dialer.open(host, port);
    } catch (const RelayRefusal &refusal) {
        failure = replyFor(refusal.code);
    } catch (const relay::ProtocolError &) {
        failure = kHostUnreachable;
    } catch (const std::exception &) {
        failure = kGeneralFailure;
    }
    if (!opened.stream) {
        co_await sendReply(*client, failure);
        co_return;
    }
    co_await sendReply(*client, kSucceeded);
    splice(std::move(client), std::move(opened.stream), std::string(), std::move(opened.buffered));
}

} // namespace orvex::companion
