/*
 * Serves the direct exit. Each accepted TCP connection becomes a TLS stream whose header block
 * names a target, which is connected only if it is a loopback IP address. After a 200 status line
 * the two are spliced together. Any failure before the splice is answered with a 502 line carrying
 * the error text, if the connection is still open.
 */
#include "direct_exit.h"

#include "common/accept_loop.h"
#include "common/command_line.h"
#include "common/relay_protocol.h"
#include "common/splice.h"
#include "common/stream_deadline.h"

namespace orvex::devnet {

using companion::TcpSocket;
using companion::TlsStream;

namespace {

asio::awaitable<void> serveStream(std::unique_ptr<TlsStream> client, std::chrono::milliseconds handshakeLimit)
{
    std::string refusal;
    try {
        // Capping the buffer at kMaxHeaderBytes makes readHeaderBlock fail with not_found on a
        // longer header instead of growing the buffer.
        asio::streambuf buffer(relay::kMaxHeaderBytes);
        relay::HeaderBlock header;
        {
            // The deadline covers only the handshake and the header read. It is destroyed at the
            // end of this block, so the connect and the splice run without it.
            const companion::StreamDeadline deadline(*client, handshakeLimit);
            co_await client->async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
            header = co_await relay::readHeaderBlock(*client, buffer);
        }
        const companion::HostPort target = companion::parseHostPort(header.requiredField("target"));
        std::error_code notAnAddress;
        // Only IP literals parse here, so a name such as localhost is refused along with any
        // non-loopback address.
        const asio::ip::address address = asio::ip::make_address(target.host, notAnAddress);
        // Never an open proxy: only this machine's services.
        if (notAnAddress || !address.is_loopback())
            throw std::runtime_error("only loopback addresses are served here");
        const asio::ip::tcp::endpoint endpoint(address, target.port);
        TcpSocket destination = co_await companion::connectFrom(
            asio::ip::tcp::resolver::results_type::create(endpoint, target.host, std::to_string(target.port)),
            std::nullopt);
        co_await asio::async_write(*client, asio::buffer(relay::formatStatusLine(200, "connected")), asio::use_awaitable);
        // Bytes the client sent after the header block reach the destination before anything read
        // later.
        companion::splice(std::move(client), std::make_unique<TcpSocket>(std::move(destination)),
                          relay::takeBuffered(buffer));
        co_return;
    } catch (const std::exception &error) {
        refusal = error.what();
    }
    // A stream already closed, for instance by an expired deadline, gets no refusal.
    if (!client->lowest_layer().is_open())
        co_return;
    std::error_code ignored;
    co_await asio::async_write(*client, asio::buffer(relay::formatStatusLine(502, refusal)),
                               asio::redirect_error(asio::use_awaitable, ignored));
    companion::closeStream(*client);
}

} // namespace

asio::awaitable<void> serveDirectExit(asio::ip::tcp::acceptor &acceptor, asio::ssl::context &tls,
                                      std::chrono::milliseconds handshakeLimit)
{
    co_await companion::acceptForever(acceptor, [&acceptor, &tls, handshakeLimit](TcpSocket socket) {
        asio::co_spawn(acceptor.get_executor(),
                       serveStream(std::make_unique<TlsStream>(std::move(socket), tls), handshakeLimit),
                       asio::detached);
    });
}

} // namespace orvex::devnet
