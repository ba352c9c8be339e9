#include "common/splice.h"
#include "support/byte_pattern.h"
#include "support/test_tls.h"

#include <QtTest>

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <memory>
#include <string>
#include <vector>

using namespace orvex::companion;
using Tcp = asio::ip::tcp;
using orvex::test::bytePattern;

namespace {

int tcpState(Tcp::socket &socket)
{
    tcp_info info{};
    socklen_t size = sizeof info;
    ::getsockopt(socket.native_handle(), IPPROTO_TCP, TCP_INFO, &info, &size);
    return info.tcpi_state;
}

} // namespace

// A splice between a TCP side and a TLS side, whose writes to TLS are held
// and sent together: a source that fails must not take with it what was
// already read from it.
class SpliceTest : public QObject
{
    Q_OBJECT

private slots:
    // The source sends its bytes and then resets the connection: the pump
    // reads the bytes (held on the TLS side), then meets the reset. The TLS
    // peer must still receive every byte before the pair closes.
    void bytesReadBeforeASourceResetStillArrive()
    {
        orvex::test::TestCertificateAuthority ca;
        const orvex::test::ServerIdentity identity = ca.issueServerIdentity();
        asio::ssl::context serverTls(asio::ssl::context::tls_server);
        const QByteArray certificate = identity.certificate.toPem();
        const QByteArray key = identity.key.toPem();
        serverTls.use_certificate(asio::buffer(certificate.data(), std::size_t(certificate.size())),
                                  asio::ssl::context::pem);
        serverTls.use_private_key(asio::buffer(key.data(), std::size_t(key.size())), asio::ssl::context::pem);
        asio::ssl::context clientTls = clientContext(ca.caFile().toStdString());

        asio::io_context context;
        Tcp::acceptor acceptor(context, Tcp::endpoint(asio::ip::address_v4::loopback(), 0));

        // The TLS side: the splice's end, and the peer the test reads from.
        Tcp::socket tlsSocket(context);
        tlsSocket.connect(acceptor.local_endpoint());
        auto tls = std::make_unique<TlsStream>(std::move(tlsSocket), clientTls);
        asio::ssl::stream<Tcp::socket> peer(acceptor.accept(), serverTls);
        std::error_code clientHandshake = asio::error::would_block;
        std::error_code serverHandshake = asio::error::would_block;
        tls->async_handshake(asio::ssl::stream_base::client, [&](std::error_code error) { clientHandshake = error; });
        peer.async_handshake(asio::ssl::stream_base::server, [&](std::error_code error) { serverHandshake = error; });
        context.run();
        QCOMPARE(clientHandshake, std::error_code());
        QCOMPARE(serverHandshake, std::error_code());

        // The TCP side: its far end sends, then resets.
        Tcp::socket source(context);
        source.connect(acceptor.local_endpoint());
        Tcp::socket sourcePeer = acceptor.accept();
        const std::string sent = bytePattern(40000);
        asio::write(sourcePeer, asio::buffer(sent));
        sourcePeer.set_option(asio::socket_base::linger(true, 0));
        sourcePeer.close();
        QTRY_COMPARE(tcpState(source), int(TCP_CLOSE));

        bool ended = false;
        splice(std::make_unique<TcpSocket>(std::move(source)), std::move(tls), {}, {}, [&ended] { ended = true; });
        std::string received;
        asio::co_spawn(
            context,
            [&]() -> asio::awaitable<void> {
                std::vector<char> chunk(16 * 1024);
                std::error_code error;
                while (!error) {
                    const std::size_t count =
                        co_await peer.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, error));
                    received.append(chunk.data(), count);
                }
            },
            asio::detached);
        context.restart();
        context.run();
        QVERIFY(ended);
        QCOMPARE(received.size(), sent.size());
        QVERIFY(received == sent);
    }
};

QTEST_GUILESS_MAIN(SpliceTest)
#include "test_splice.moc"
