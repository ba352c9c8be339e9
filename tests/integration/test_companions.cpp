/*
 * Tests the companion programs end to end against a local relay network and three test servers.
 * The HTTP target answers with the peer address it saw, the request target and a 3 MiB payload. A
 * POSIX server answers only after the request's end of stream. A TLS endpoint falls silent at a
 * chosen step. initTestCase builds a shared setup used by most tests: the relay, the target,
 * agents for Tokyo and Oslo, and a client for Japan. Tests that need other exits or relay flags
 * build a LocalRelayNetwork of their own. The receive helpers run the event loop until a
 * completion predicate holds or the peer closes.
 */
#include "support/local_relay_network.h"
#include "support/loopback_listener.h"
#include "support/run_task.h"
#include "support/test_http_server.h"

#include <QElapsedTimer>
#include <QSocketNotifier>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <vector>

using namespace orvex::test;
using namespace std::chrono_literals;

// The real local proxy and sharing agent against the relay stand-in: streams
// from a SOCKS5 or HTTP proxy client reach a loopback server through the
// relay and leave from the exit agent's own address.
namespace {

// Large enough to take many reads and writes on every leg.
QByteArray payload()
{
    // Appends decimal counters and spaces ("0 1 2 ...") until at least 3 MiB, so a dropped,
    // duplicated or reordered chunk changes the content. The last number may overshoot the size by
    // a few bytes.
    QByteArray bytes;
    for (int i = 0; bytes.size() < 3 * 1024 * 1024; ++i)
        bytes += QByteArray::number(i) + ' ';
    return bytes;
}

// Runs the event loop while collecting what the socket receives, until
// `complete` holds for it or the peer closes.
QByteArray receive(QTcpSocket &socket, const std::function<bool(const QByteArray &)> &complete,
                   std::chrono::milliseconds timeout = 10s)
{
    // Bytes are taken inside the predicate so nothing is missed between polls. The final readAll
    // adds data that came with the close or after the timeout.
    QByteArray received;
    waitUntil(
        [&] {
            received += socket.readAll();
            return complete(received) || socket.state() == QAbstractSocket::UnconnectedState;
        },
        timeout);
    return received + socket.readAll();
}

QByteArray receiveBytes(QTcpSocket &socket, int count)
{
    // Ends once at least count bytes have arrived; more is returned if the peer sent them
    // together.
    return receive(socket, [count](const QByteArray &bytes) { return bytes.size() >= count; });
}

// A whole HTTP answer: the body its Content-Length announces, or without
// one, everything until the peer closes.
QByteArray receiveHttpAnswer(QTcpSocket &socket, std::chrono::milliseconds timeout = 10s)
{
    // The answer counts as complete only once the head has ended and the announced body length has
    // arrived. Without a Content-Length in the head, the predicate stays false, so the peer's
    // close or the timeout ends the wait.
    return receive(socket, [](const QByteArray &bytes) {
        const qsizetype end = bytes.indexOf("\r\n\r\n");
        if (end < 0)
            return false;
        // Searching the lowercased copy makes the header name case-insensitive. The leading CRLF
        // anchors it to the start of a header line, and a match found only past the head's end is
        // ignored.
        const qsizetype at = bytes.toLower().indexOf("\r\ncontent-length:");
        if (at < 0 || at > end)
            return false;
        const qsizetype lineEnd = bytes.indexOf("\r\n", at + 2);
        // 17 is the length of "\r\ncontent-length:". For example, "Content-Length: 12" in a head
        // ending at offset 100 needs 100 + 4 + 12 = 116 bytes.
        const qint64 length = bytes.mid(at + 17, lineEnd - at - 17).trimmed().toLongLong();
        return bytes.size() >= end + 4 + length;
    }, timeout);
}

QByteArray bodyOf(const QByteArray &answer)
{
    const qsizetype end = answer.indexOf("\r\n\r\n");
    // Without the end of a head, the body is empty.
    return end < 0 ? QByteArray() : answer.mid(end + 4);
}

bool connectTo(QTcpSocket &socket, quint16 port)
{
    socket.connectToHost(QHostAddress::LocalHost, port);
    // connectToHost only starts the connection; its state is polled while the event loop runs, for
    // up to five seconds.
    return waitUntil([&] { return socket.state() == QAbstractSocket::ConnectedState; }, 5s);
}

// Until the program listens: a refused attempt is tried again.
bool waitForListener(quint16 port)
{
    return waitUntil(
        [port] {
            // A new probe is made for each attempt, because a refused socket is left unconnected;
            // each attempt waits at most 200 ms.
            QTcpSocket probe;
            probe.connectToHost(QHostAddress::LocalHost, port);
            return probe.waitForConnected(200);
        },
        5s);
}

QByteArray socksConnectRequest(const QByteArray &addressType, const QByteArray &address, quint16 port)
{
    // SOCKS5 CONNECT is version 5, command 1, a reserved zero, the address type and address, then
    // the port high byte first; for example, port 8080 adds 0x1F 0x90.
    QByteArray request("\x05\x01\x00", 3);
    request += addressType + address;
    request += char(port >> 8);
    request += char(port & 0xff);
    return request;
}

// A destination that answers only once the request has ended: it reads until
// the peer shuts down its sending, then writes the answer and closes. (Qt's
// sockets close on the peer's end of stream, so this one is plain POSIX.)
class AnswerAfterEndServer
{
public:
    // listenOnLoopback returns the listening descriptor and writes the chosen port into m_port.
    // The notifier makes the Qt event loop call accept when a connection is pending.
    AnswerAfterEndServer()
    {
        m_listener = listenOnLoopback(4, m_port);
        m_accepting = std::make_unique<QSocketNotifier>(m_listener, QSocketNotifier::Read);
        QObject::connect(m_accepting.get(), &QSocketNotifier::activated, [this] { accept(); });
    }
    ~AnswerAfterEndServer()
    {
        // The notifiers are destroyed before their descriptors are closed, so none is left
        // watching a closed descriptor.
        m_reading.reset();
        m_accepting.reset();
        if (m_connection >= 0)
            ::close(m_connection);
        ::close(m_listener);
    }
    quint16 port() const { return m_port; }

private:
    void accept()
    {
        // Only one connection is served at a time; while it lasts, further pending connections are
        // not accepted.
        if (m_connection >= 0)
            return;
        m_connection = ::accept(m_listener, nullptr, nullptr);
        // Each connection starts with an empty request.
        m_request.clear();
        m_reading = std::make_unique<QSocketNotifier>(m_connection, QSocketNotifier::Read);
        QObject::connect(m_reading.get(), &QSocketNotifier::activated, [this] { read(); });
    }
    void read()
    {
        char chunk[4096];
        const ssize_t count = ::read(m_connection, chunk, sizeof chunk);
        // Data is only gathered here; the answer waits for the end of stream.
        if (count > 0) {
            m_request.append(chunk, count);
            return;
        }
        // A count of 0 is the peer's end of stream: the answer is "answer to " followed by the
        // whole request, for example "answer to the request". A read error closes the connection
        // without an answer.
        m_reading.reset();
        const QByteArray answer = "answer to " + m_request;
        if (count == 0)
            (void)::write(m_connection, answer.constData(), answer.size());
        ::close(m_connection);
        // Resetting to -1 lets accept take the next connection.
        m_connection = -1;
    }

    int m_listener = -1;
    int m_connection = -1;
    quint16 m_port = 0;
    QByteArray m_request;
    std::unique_ptr<QSocketNotifier> m_accepting;
    std::unique_ptr<QSocketNotifier> m_reading;
};

// A contributor endpoint that falls quiet at one step of the agent's
// connection and stays so, holding every connection open: what the agent
// sees of a relay whose host died behind a half-open connection.
class QuietRelay : public QTcpServer
{
public:
    // In Handshake the server never starts TLS. In Hello it completes TLS and reads the hello but
    // never answers. In AfterSharing it answers a hello ending in a blank line with "200 sharing",
    // then sends nothing more.
    enum class QuietFrom { Handshake, Hello, AfterSharing };

    // The server identity is issued by the test CA, so the agent's -ca option must name that CA's
    // file.
    QuietRelay(TestCertificateAuthority &ca, QuietFrom quietFrom) : m_identity(ca.issueServerIdentity()), m_quietFrom(quietFrom)
    {
        if (!listen(QHostAddress::LocalHost, 0))
            qFatal("cannot listen on 127.0.0.1");
    }
    // Counts every connection accepted so far, since none is ever released.
    int connections() const { return int(m_held.size()); }

protected:
    void incomingConnection(qintptr descriptor) override
    {
        // Each connection is held until the server is destroyed, so the agent sees neither a close
        // nor a reset, only silence.
        auto held = std::make_unique<Held>();
        Held *connection = held.get();
        connection->socket.setSocketDescriptor(descriptor);
        // In Handshake mode the raw socket is kept without TLS, so the agent's handshake is never
        // answered.
        if (m_quietFrom != QuietFrom::Handshake) {
            connection->socket.setLocalCertificate(m_identity.certificate);
            connection->socket.setPrivateKey(m_identity.key);
            QObject::connect(&connection->socket, &QSslSocket::readyRead, &connection->socket, [this, connection] {
                connection->hello += connection->socket.readAll();
                // Only AfterSharing answers, and only while the bytes gathered so far end in a
                // blank line.
                if (m_quietFrom == QuietFrom::AfterSharing && connection->hello.endsWith("\n\n"))
                    connection->socket.write("200 sharing\n");
            });
            connection->socket.startServerEncryption();
        }
        m_held.push_back(std::move(held));
    }

private:
    struct Held
    {
        QSslSocket socket;
        QByteArray hello;
    };
    ServerIdentity m_identity;
    QuietFrom m_quietFrom;
    std::vector<std::unique_ptr<Held>> m_held;
};

} // namespace

// Registers the enum with Qt's metatype system so a QTest data column can hold it.
Q_DECLARE_METATYPE(QuietRelay::QuietFrom)

class CompanionsTest : public QObject
{
    Q_OBJECT

private:
    TestCertificateAuthority m_ca;
    std::unique_ptr<LocalRelayNetwork> m_network;
    std::unique_ptr<TestHttpServer> m_target;
    // Built with the test object itself, so its port is known when initTestCase builds targetPorts
    // for the agents.
    AnswerAfterEndServer m_answerAfterEnd;
    // m_tokyo and m_oslo are the shared exits; tests check their error output to see that a
    // refusal did not end their relay connection.
    std::unique_ptr<ChildProgram> m_tokyo;
    std::unique_ptr<ChildProgram> m_oslo;
    std::unique_ptr<ChildProgram> m_client;
    quint16 m_socksPort = 0;
    quint16 m_httpPort = 0;
    // Built once; the target's handler appends it to every answer, and streamsLeaveFromTheExit
    // compares the received body against it.
    QByteArray m_payload = payload();

    QString targetPorts() const
    {
        // The agents' allowed ports: 80 and 443 plus the two test servers' ports, for example
        // "80,443,41234,41235".
        return QStringLiteral("80,443,%1,%2").arg(m_target->port()).arg(m_answerAfterEnd.port());
    }

    // A SOCKS5 stream through a client (by default the known device's in Japan); the reply code.
    char socksConnect(QTcpSocket &socket, const QByteArray &domain, quint16 port, quint16 socksPort = 0)
    {
        // Returns -1 when the connection or greeting fails or the reply is short; otherwise
        // returns the reply's status byte, where 0 means success. A complete reply is 10 bytes, as
        // for an IPv4 bound address.
        if (!connectTo(socket, socksPort ? socksPort : m_socksPort))
            return -1;
        socket.write(QByteArray("\x05\x01\x00", 3));
        if (receiveBytes(socket, 2) != QByteArray("\x05\x00", 2))
            return -1;
        // The domain goes out as address type 3 behind a one-byte length, so its length must stay
        // below 256.
        socket.write(socksConnectRequest("\x03", char(domain.size()) + domain, port));
        const QByteArray reply = receiveBytes(socket, 10);
        return reply.size() == 10 ? reply[1] : -1;
    }

    // A client of the known device in a country, on ports of its own.
    std::unique_ptr<ChildProgram> startClient(const QString &token, const QString &country, quint16 &socksPort,
                                              quint16 &httpPort)
    {
        ClientPorts ports;
        auto client = m_network->startClientOnFreePorts(token, country, ports);
        socksPort = ports.socks;
        httpPort = ports.http;
        // Returns null when the HTTP listener does not come up within five seconds, so callers
        // verify the result before using it.
        return waitForListener(httpPort) ? std::move(client) : nullptr;
    }

    // A refused CONNECT through the HTTP listener: the whole answer, head and body.
    QByteArray httpConnect(quint16 proxyPort, const QByteArray &authority)
    {
        QTcpSocket socket;
        if (!connectTo(socket, proxyPort))
            return "<no connection>";
        // The whole answer is read using its Content-Length, or until the client closes, for at
        // most five seconds.
        socket.write("CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n");
        return receiveHttpAnswer(socket, 5s);
    }

private slots:
    void initTestCase()
    {
        m_network = std::make_unique<LocalRelayNetwork>(m_ca);
        m_network->startRelay();
        m_target = std::make_unique<TestHttpServer>();
        m_target->setHandler([this](const RecordedRequest &request) {
            ScriptedResponse response;
            response.headers = {{"Content-Type", "application/octet-stream"}};
            // The body starts with the peer address the target saw and the request target, so
            // tests can tell which exit carried a stream and what path reached the destination.
            response.body = "peer=" + request.peerAddress.toString().toUtf8() + "\npath=" + request.target + "\n" + m_payload;
            return response;
        });
        m_tokyo = m_network->startAgent(QString::fromLatin1(kTokyoExit.token), QString::fromLatin1(kTokyoExit.address),
                                        true, targetPorts());
        m_oslo = m_network->startAgent(QString::fromLatin1(kOsloExit.token), QString::fromLatin1(kOsloExit.address),
                                       false, targetPorts());
        // Both agents are awaited only after both have started, so their start-ups overlap.
        QVERIFY(m_tokyo->waitForErrorText(QStringLiteral("contributor authenticated; sharing is active")));
        QVERIFY(m_oslo->waitForErrorText(QStringLiteral("contributor authenticated; sharing is active")));
        // The country is given as lowercase "jp" and must still reach the Tokyo exit, whose
        // address streamsLeaveFromTheExit expects.
        m_client = startClient(QString::fromLatin1(kKnownConsumerToken), QStringLiteral("jp"), m_socksPort, m_httpPort);
        QVERIFY(m_client);
    }

    void cleanupTestCase()
    {
        // Teardown runs in reverse order of start: the client, then the agents, then the relay.
        m_client.reset();
        m_oslo.reset();
        m_tokyo.reset();
        m_network.reset();
    }

    // --- Streams through the relay -----------------------------------------------

    void streamsLeaveFromTheExit_data()
    {
        QTest::addColumn<QString>("way");
        QTest::addColumn<QByteArray>("host");   // as the proxy client names it
        QTest::newRow("SOCKS5, IPv4 address") << "socks-ipv4" << QByteArray("127.0.0.1");
        QTest::newRow("SOCKS5, domain name") << "socks-domain" << QByteArray("localhost");
        QTest::newRow("SOCKS5, IPv6 address") << "socks-ipv6" << QByteArray("[::ffff:127.0.0.1]");
        QTest::newRow("HTTP CONNECT") << "connect" << QByteArray("127.0.0.1");
        QTest::newRow("HTTP absolute-form request") << "absolute" << QByteArray("localhost");
    }

    void streamsLeaveFromTheExit()
    {
        QFETCH(QString, way);
        QFETCH(QByteArray, host);
        const QByteArray port = QByteArray::number(m_target->port());
        // This origin-form request is sent once a tunnel stands; its Host carries the name the
        // proxy client used.
        const QByteArray originRequest = "GET /files/data?x=1 HTTP/1.1\r\nHost: " + host + ":" + port + "\r\n\r\n";

        QTcpSocket socket;
        QVERIFY(connectTo(socket, way.startsWith(QLatin1String("socks")) ? m_socksPort : m_httpPort));
        if (way.startsWith(QLatin1String("socks"))) {
            socket.write(QByteArray("\x05\x01\x00", 3));
            QCOMPARE(receiveBytes(socket, 2), QByteArray("\x05\x00", 2));
            const QByteArray loopback("\x7f\x00\x00\x01", 4);
            const QByteArray addressType = way == QLatin1String("socks-ipv4")   ? "\x01"
                                         : way == QLatin1String("socks-ipv6") ? "\x04"
                                                                              : "\x03";
            const QByteArray address = way == QLatin1String("socks-ipv4")   ? loopback
                                     : way == QLatin1String("socks-ipv6") ? QByteArray(10, '\0') + "\xff\xff" + loopback
                                                                          : char(host.size()) + host;
            socket.write(socksConnectRequest(addressType, address, m_target->port()));
            // Only the version and reply code are checked; the bound address that follows is not.
            QCOMPARE(receiveBytes(socket, 10).left(2), QByteArray("\x05\x00", 2));
            socket.write(originRequest);
        } else if (way == QLatin1String("connect")) {
            socket.write("CONNECT " + host + ":" + port + " HTTP/1.1\r\n\r\n");
            // The tunnel's answer must be exactly this head, with no extra bytes, before the
            // origin request is written.
            QCOMPARE(receive(socket, [](const QByteArray &bytes) { return bytes.contains("\r\n\r\n"); }),
                     QByteArray("HTTP/1.1 200 Connection established\r\n\r\n"));
            socket.write(originRequest);
        } else {
            // In absolute form, the proxy must itself rewrite the target to origin form and drop
            // Proxy-Connection, as the checks below require.
            socket.write("GET http://" + host + ":" + port + "/files/data?x=1 HTTP/1.1\r\nHost: " + host + ":" + port
                         + "\r\nProxy-Connection: keep-alive\r\n\r\n");
        }

        const QByteArray answer = receiveHttpAnswer(socket);
        QVERIFY2(answer.startsWith("HTTP/1.1 200"), answer.left(200).constData());
        // The destination saw the exit's address, the origin-form path and every byte came back.
        QCOMPARE(bodyOf(answer), "peer=" + QByteArray(kTokyoExit.address) + "\npath=/files/data?x=1\n" + m_payload);
        QVERIFY(!m_target->requests().isEmpty());
        // Checked on the last recorded request, the one this row just made.
        QVERIFY(!m_target->requests().constLast().hasHeader("proxy-connection"));
    }

    void anAnswerAfterTheRequestEndedStillArrives()
    {
        QTcpSocket socket;
        // The destination answers only after the request's end of stream, so the tunnel must pass
        // on a half-close and still carry the answer back.
        QCOMPARE(socksConnect(socket, "127.0.0.1", m_answerAfterEnd.port()), char(0));
        socket.write("the request");
        // The bytes must leave Qt's buffer before the shutdown, or the end of stream could
        // overtake data not yet sent.
        QVERIFY(socket.waitForBytesWritten(1000) || socket.bytesToWrite() == 0);
        QCOMPARE(::shutdown(int(socket.socketDescriptor()), SHUT_WR), 0);
        // A predicate that never holds keeps reading until the destination closes.
        const QByteArray answer = receive(socket, [](const QByteArray &) { return false; });
        QCOMPARE(answer, QByteArray("answer to the request"));
    }

    void aHostNoNameCanHaveIsRefusedAndTheExitStaysConnected()
    {
        QTcpSocket socket;
        // A space cannot appear in a host name; any non-zero reply passes.
        const char reply = socksConnect(socket, "a b", 443);
        QVERIFY(reply != char(0));
        // Refusing the stream must not cost the Tokyo agent its relay connection.
        QVERIFY2(!m_tokyo->errorOutput().contains(QLatin1String("relay connection ended")),
                 qPrintable(m_tokyo->errorOutput()));
        QTcpSocket after;
        // A later stream through the same exit must still succeed.
        QCOMPARE(socksConnect(after, "127.0.0.1", m_answerAfterEnd.port()), char(0));
    }

    void aCountryWithoutExitsIsRefused()
    {
        quint16 socks = 0, http = 0;
        // France has no sharing exit in this network.
        auto client = startClient(QString::fromLatin1(kKnownConsumerToken), QStringLiteral("FR"), socks, http);
        QVERIFY(client);
        const QByteArray answer = httpConnect(http, "127.0.0.1:" + QByteArray::number(m_target->port()));
        QVERIFY2(answer.startsWith("HTTP/1.1 502"), answer.constData());
        QVERIFY(answer.contains("no exit is sharing in FR"));

        // SOCKS speaks in reply codes: network unreachable.
        QTcpSocket socket;
        QVERIFY(connectTo(socket, socks));
        socket.write(QByteArray("\x05\x01\x00", 3));
        QCOMPARE(receiveBytes(socket, 2), QByteArray("\x05\x00", 2));
        socket.write(socksConnectRequest("\x01", QByteArray("\x7f\x00\x00\x01", 4), m_target->port()));
        QCOMPARE(receiveBytes(socket, 10).left(2), QByteArray("\x05\x03", 2));
    }

    // --- Refused destinations ------------------------------------------------------

    void theAgentRefusesLocalDestinationsAndOtherPorts_data()
    {
        QTest::addColumn<QByteArray>("authority");
        QTest::addColumn<QString>("reason");
        // Without a target, the port text is "0".
        const QByteArray port = QByteArray::number(m_target ? m_target->port() : 0);
        // The relay client hears a fixed reason, never the address or the range.
        const QString notAllowed = QStringLiteral("the exit could not open the stream: destination not allowed\n");
        // Each row is a destination the agent refuses: loopback by address, by name and in IPv6
        // forms, a private address and a link-local address. The last row is an address on port
        // 22, which is outside the allowed ports.
        QTest::newRow("loopback address") << "127.0.0.1:" + port << notAllowed;
        QTest::newRow("name of a loopback address") << "localhost:" + port << notAllowed;
        QTest::newRow("IPv6 loopback") << QByteArray("[::1]:443") << notAllowed;
        QTest::newRow("IPv4-mapped loopback") << QByteArray("[::ffff:127.0.0.1]:443") << notAllowed;
        QTest::newRow("private address") << QByteArray("10.20.30.40:443") << notAllowed;
        QTest::newRow("link-local address") << QByteArray("169.254.169.254:80") << notAllowed;
        QTest::newRow("port not allowed") << QByteArray("198.51.100.7:22")
                                          << QStringLiteral("the exit could not open the stream: port not allowed\n");
    }

    void theAgentRefusesLocalDestinationsAndOtherPorts()
    {
        QFETCH(QByteArray, authority);
        QFETCH(QString, reason);
        quint16 socks = 0, http = 0;
        // A client for Norway, so the Oslo exit is the one asked to open each stream.
        auto client = startClient(QString::fromLatin1(kKnownConsumerToken), QStringLiteral("NO"), socks, http);
        QVERIFY(client);
        // The target's connection count must not change, so a refusal means no connection was
        // opened, not one opened and then dropped.
        const int connectionsBefore = m_target->connectionCount();
        const QByteArray answer = httpConnect(http, authority);
        QVERIFY2(answer.startsWith("HTTP/1.1 502"), answer.constData());
        QVERIFY2(answer.contains(reason.toUtf8()), answer.constData());
        QCOMPARE(m_target->connectionCount(), connectionsBefore);
        // The refusal concerns one stream: the agent stays connected.
        QVERIFY(m_oslo->running());
        QVERIFY(!m_oslo->errorOutput().contains(QLatin1String("relay connection ended")));
    }

    // A client asking for a city gets an exit there; a city without one is refused.
    void aCityIsRoutedToItsExit_data()
    {
        QTest::addColumn<QString>("city");
        QTest::addColumn<QByteArray>("exitAddress");   // empty: refused
        QTest::newRow("Tokyo") << "Tokyo" << QByteArray(kTokyoExit.address);
        QTest::newRow("Osaka") << "Osaka" << QByteArray(kOsakaExit.address);
        QTest::newRow("no exit in Kyoto") << "Kyoto" << QByteArray();
    }

    void aCityIsRoutedToItsExit()
    {
        QFETCH(QString, city);
        QFETCH(QByteArray, exitAddress);
        // A network of its own: with two exits in Japan, the other tests' country-only streams could leave from either.
        LocalRelayNetwork network(m_ca);
        network.startRelay();
        auto tokyo = network.startAgent(QString::fromLatin1(kTokyoExit.token), QString::fromLatin1(kTokyoExit.address),
                                        true, targetPorts());
        auto osaka = network.startAgent(QString::fromLatin1(kOsakaExit.token), QString::fromLatin1(kOsakaExit.address),
                                        true, targetPorts());
        QVERIFY(tokyo->waitForErrorText(QStringLiteral("contributor authenticated; sharing is active")));
        QVERIFY(osaka->waitForErrorText(QStringLiteral("contributor authenticated; sharing is active")));
        const quint16 http = freeLoopbackPort();
        // -city is passed as an extra argument next to country JP; the refusal names both as
        // "JP/<city>".
        auto client = network.startClient(QString::fromLatin1(kKnownConsumerToken), QStringLiteral("JP"),
                                          freeLoopbackPort(), http, {QStringLiteral("-city=") + city});
        QVERIFY(waitForListener(http));

        QTcpSocket socket;
        QVERIFY(connectTo(socket, http));
        // The target answers with the peer it saw, so the first line of the body identifies the
        // exit that carried the stream.
        socket.write("GET http://127.0.0.1:" + QByteArray::number(m_target->port()) + "/city HTTP/1.1\r\nHost: a\r\n\r\n");
        const QByteArray answer = receiveHttpAnswer(socket);
        if (exitAddress.isEmpty()) {
            QVERIFY2(answer.startsWith("HTTP/1.1 502"), answer.constData());
            QVERIFY2(answer.contains("no exit is sharing in JP/" + city.toUtf8()), answer.constData());
        } else {
            QVERIFY2(answer.startsWith("HTTP/1.1 200"), answer.left(200).constData());
            QVERIFY2(bodyOf(answer).startsWith("peer=" + exitAddress + "\n"), bodyOf(answer).left(100).constData());
        }
    }

    // A relay that demands a newer version refuses the client's streams and the agent.
    void aRelayRequiringAnUpdateRefusesStreamsAndAgents()
    {
        LocalRelayNetwork network(m_ca);
        // --require-update makes this relay refuse every companion.
        network.startRelay({QStringLiteral("--require-update")});

        auto agent = network.startAgent(QString::fromLatin1(kTokyoExit.token), QString::fromLatin1(kTokyoExit.address),
                                        true, targetPorts(), {QStringLiteral("-accept-sharing")});
        QVERIFY(agent->waitForExit());
        // Exit code 3 goes with a refusal by the relay, as for the unknown contributor token
        // below; the argument errors elsewhere end with 2.
        QCOMPARE(agent->exitCode(), 3);
        QVERIFY2(agent->errorOutput().contains(
                     QLatin1String("sharing stopped: the relay requires an update: this version of OrvexProxy must be updated")),
                 qPrintable(agent->errorOutput()));
        // The agent must never reach sharing, and must not report the refusal as a lost
        // connection.
        QVERIFY(!agent->errorOutput().contains(QLatin1String("sharing is active")));
        QVERIFY(!agent->errorOutput().contains(QLatin1String("relay connection ended")));

        const quint16 socks = freeLoopbackPort(), http = freeLoopbackPort();
        auto client = network.startClient(QString::fromLatin1(kKnownConsumerToken), QStringLiteral("JP"), socks, http);
        QVERIFY(waitForListener(http));
        const QByteArray answer = httpConnect(http, "127.0.0.1:" + QByteArray::number(m_target->port()));
        QVERIFY2(answer.startsWith("HTTP/1.1 502"), answer.constData());
        QVERIFY2(answer.contains("this version of OrvexProxy must be updated"), answer.constData());
        QTcpSocket socket;
        QCOMPARE(socksConnect(socket, "127.0.0.1", m_target->port(), socks), char(2));   // not allowed
    }

    // --- Start-up errors and the token -------------------------------------------------

    void aBusyPortEndsTheClientWithABindError()
    {
        // A listening QTcpServer holds the port, so the client's bind of its HTTP listener fails.
        QTcpServer holder;
        QVERIFY(holder.listen(QHostAddress::LocalHost, 0));
        auto client = m_network->startClient(QString::fromLatin1(kKnownConsumerToken), QStringLiteral("JP"),
                                             freeLoopbackPort(), holder.serverPort());
        QVERIFY(client->waitForExit());
        QVERIFY(client->exitCode() != 0);
        const QStringList lines = client->errorOutput().trimmed().split(QLatin1Char('\n'));
        // The last line of error output must name bind and the port, so the cause is the final
        // thing logged.
        QVERIFY2(lines.constLast().contains(QLatin1String("bind")), qPrintable(lines.constLast()));
        QVERIFY(lines.constLast().contains(QString::number(holder.serverPort())));
    }

    void theTokenComesOnlyFromTheEnvironment_data()
    {
        QTest::addColumn<QString>("program");
        QTest::addColumn<bool>("tokenInEnvironment");
        QTest::addColumn<QString>("extraArgument");
        QTest::addColumn<QString>("error");
        QTest::newRow("client without the variable") << "orvex-client" << false << QString() << "ORVEX_DEVICE_TOKEN is not set";
        QTest::newRow("client given a token option") << "orvex-client" << true << "-token=abc" << "unknown option -token";
        QTest::newRow("agent without the variable") << "orvex-agent" << false << QString() << "ORVEX_DEVICE_TOKEN is not set";
        QTest::newRow("agent given a token option") << "orvex-agent" << true << "-token=abc" << "unknown option -token";
    }

    void theTokenComesOnlyFromTheEnvironment()
    {
        QFETCH(QString, program);
        QFETCH(bool, tokenInEnvironment);
        QFETCH(QString, extraArgument);
        QFETCH(QString, error);
        // Rows without the variable get an empty token, and rows with the option still carry a
        // valid token, so the option alone is the fault.
        const QString token = tokenInEnvironment ? QString::fromLatin1(kKnownConsumerToken) : QString();
        const QStringList extra = extraArgument.isEmpty() ? QStringList() : QStringList{extraArgument};
        // The agent also gets -accept-sharing, so the token is the only reason for it to stop.
        auto child = program == QLatin1String("orvex-client")
                       ? m_network->startClient(token, QStringLiteral("JP"), freeLoopbackPort(), freeLoopbackPort(), extra)
                       : m_network->startAgent(token, QString::fromLatin1(kOsloExit.address), false, QStringLiteral("443"),
                                               extra + QStringList{QStringLiteral("-accept-sharing")});
        QVERIFY(child->waitForExit());
        QCOMPARE(child->exitCode(), 2);
        QVERIFY2(child->errorOutput().contains(error), qPrintable(child->errorOutput()));
    }

    void anUnknownDeviceTokenIsRefusedAndNeverPrinted()
    {
        const QString secret = QStringLiteral("unknown-device-token-93a1");
        quint16 socks = 0, http = 0;
        // With an unknown token the client still starts and listens; the refusal comes with the
        // first stream.
        auto client = startClient(secret, QStringLiteral("JP"), socks, http);
        QVERIFY(client);
        const QByteArray answer = httpConnect(http, "127.0.0.1:" + QByteArray::number(m_target->port()));
        QVERIFY2(answer.startsWith("HTTP/1.1 502"), answer.constData());
        QVERIFY(answer.contains("unknown device token"));
        QVERIFY(!answer.contains(secret.toUtf8()));
        // Terminating first means the check below covers everything the client logged, including
        // its output on exit.
        client->terminate();
        QVERIFY(!client->errorOutput().contains(secret));
    }

    // --- The agent's markers ----------------------------------------------------------

    void theAgentReportsLossAndRegainOfTheRelay()
    {
        // A private network, so stopping its relay leaves the shared agents alone.
        LocalRelayNetwork network(m_ca);
        network.startRelay();
        auto agent = network.startAgent(QString::fromLatin1(kBerlinExit.token), QString::fromLatin1(kBerlinExit.address),
                                        true, QStringLiteral("443"));
        QVERIFY(agent->waitForErrorText(QStringLiteral("contributor authenticated; sharing is active")));
        QVERIFY(!agent->errorOutput().contains(QLatin1String("relay connection ended:")));

        network.stopRelay();
        // Losing the relay must be logged while the agent keeps running to reconnect.
        QVERIFY(agent->waitForErrorText(QStringLiteral("relay connection ended:")));
        QVERIFY(agent->running());

        network.startRelay();
        // Starting the relay again on the same network must bring the agent back to sharing
        // without a restart.
        QVERIFY(agent->waitForErrorText(QStringLiteral("contributor authenticated; sharing is active"), 2));
        QVERIFY(agent->running());
    }

    // The agent pings through the real relay: neither side takes the other for
    // dead while both answer. The interval leaves a loaded machine's stalls
    // well inside the silence either side accepts (three intervals).
    void aKeepaliveKeepsTheExitConnected()
    {
        LocalRelayNetwork network(m_ca);
        network.startRelay();
        // The variable is set only around startAgent, so only this agent's start sees a 1000 ms
        // keepalive.
        qputenv("ORVEX_AGENT_KEEPALIVE_MS", "1000");
        auto agent = network.startAgent(QString::fromLatin1(kTokyoExit.token), QString::fromLatin1(kTokyoExit.address),
                                         true, targetPorts());
        qunsetenv("ORVEX_AGENT_KEEPALIVE_MS");
        QVERIFY(agent->waitForErrorText(QStringLiteral("contributor authenticated; sharing is active")));
        QElapsedTimer sharing;
        sharing.start();

        // Streams go through it meanwhile.
        const quint16 http = freeLoopbackPort();
        auto client = network.startClient(QString::fromLatin1(kKnownConsumerToken), QStringLiteral("JP"),
                                          freeLoopbackPort(), http);
        QVERIFY(waitForListener(http));
        QTcpSocket socket;
        QVERIFY(connectTo(socket, http));
        socket.write("GET http://127.0.0.1:" + QByteArray::number(m_target->port()) + "/alive HTTP/1.1\r\nHost: a\r\n\r\n");
        QVERIFY(receiveHttpAnswer(socket).startsWith("HTTP/1.1 200"));

        // Past the silence either side accepts, counted from the start of sharing.
        const auto pastSilence = 3500ms - std::chrono::milliseconds(sharing.elapsed());
        // waitUntil must run out of time without the marker ever appearing.
        QVERIFY(!waitUntil([&] { return agent->errorOutput().contains(QLatin1String("relay connection ended")); },
                           std::max(pastSilence, 0ms)));
        QVERIFY2(!agent->errorOutput().contains(QLatin1String("relay connection ended")), qPrintable(agent->errorOutput()));
    }

    void aQuietRelayIsLeftAndTriedAgain_data()
    {
        QTest::addColumn<QuietRelay::QuietFrom>("quietFrom");
        QTest::addColumn<QString>("reason");
        // The 100 ms keepalive below gives a silence limit of three intervals, which is the 300 ms
        // named in each reason.
        QTest::newRow("no TLS handshake") << QuietRelay::QuietFrom::Handshake << "no TLS handshake within 300 ms";
        QTest::newRow("no answer to the hello") << QuietRelay::QuietFrom::Hello << "the relay sent nothing for 300 ms";
        QTest::newRow("no ping while sharing") << QuietRelay::QuietFrom::AfterSharing << "the relay sent nothing for 300 ms";
    }

    void aQuietRelayIsLeftAndTriedAgain()
    {
        QFETCH(QuietRelay::QuietFrom, quietFrom);
        QFETCH(QString, reason);
        QuietRelay relay(m_ca, quietFrom);
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("ORVEX_DEVICE_TOKEN"), QString::fromLatin1(kBerlinExit.token));
        environment.insert(QStringLiteral("ORVEX_AGENT_KEEPALIVE_MS"), QStringLiteral("100"));
        // A 50 ms longest retry makes the agent reconnect quickly, so a second held connection
        // soon appears.
        environment.insert(QStringLiteral("ORVEX_AGENT_LONGEST_RETRY_MS"), QStringLiteral("50"));
        ChildProgram agent(LocalRelayNetwork::companion(QStringLiteral("orvex-agent")),
                           {QStringLiteral("-server=127.0.0.1:%1").arg(relay.serverPort()), QStringLiteral("-ca=") + m_ca.caFile(),
                            QStringLiteral("-allowed-ports=443"), QStringLiteral("-accept-sharing")},
                           environment);
        // The reason must match the step at which the relay fell silent, and the agent must stay
        // running afterwards.
        QVERIFY2(agent.waitForErrorText(QStringLiteral("relay connection ended: ") + reason, 2), qPrintable(agent.errorOutput()));
        QVERIFY(agent.running());
        // At least two connections show the agent left the silent relay and tried again.
        QVERIFY(relay.connections() >= 2);
        const int sharing = int(agent.errorOutput().count(QLatin1String("contributor authenticated; sharing is active")));
        // Only the AfterSharing relay answers the hello, so only then is sharing reached, and it
        // is reached again after reconnecting.
        QVERIFY(quietFrom == QuietRelay::QuietFrom::AfterSharing ? sharing >= 2 : sharing == 0);
    }

    void theAgentStopsWhenTheRelayRefusesIt_data()
    {
        QTest::addColumn<QString>("token");
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("reason");
        // Rows: a contributor token the relay does not know (exit 3), a -max-connections value
        // reported as invalid (exit 2), and no -accept-sharing at all (exit 2).
        QTest::newRow("unknown contributor token") << "contributor-nobody" << QStringList{QStringLiteral("-accept-sharing")} << 3
                                                   << "sharing stopped: the relay refused this device: unknown contributor token";
        QTest::newRow("limit beyond what the relay accepts") << QString::fromLatin1(kKnownContributorToken)
                                                             << QStringList{QStringLiteral("-accept-sharing"), QStringLiteral("-max-connections=1000000")}
                                                             << 2 << "sharing stopped: invalid -max-connections=1000000";
        QTest::newRow("sharing not accepted") << QString::fromLatin1(kKnownContributorToken) << QStringList() << 2
                                              << "sharing stopped: sharing was not accepted";
    }

    void theAgentStopsWhenTheRelayRefusesIt()
    {
        QFETCH(QString, token);
        QFETCH(QStringList, arguments);
        QFETCH(int, exitCode);
        QFETCH(QString, reason);
        auto agent = m_network->startAgent(token, QString::fromLatin1(kOsloExit.address), false, QStringLiteral("443"),
                                           arguments);
        QVERIFY(agent->waitForExit());
        QCOMPARE(agent->exitCode(), exitCode);
        QVERIFY2(agent->errorOutput().contains(reason), qPrintable(agent->errorOutput()));
        // The agent must stop before it ever reports sharing.
        QVERIFY(!agent->errorOutput().contains(QLatin1String("sharing is active")));
    }

    void theClientEndsCleanlyOnTermination()
    {
        quint16 socks = 0, http = 0;
        auto client = startClient(QString::fromLatin1(kKnownConsumerToken), QStringLiteral("JP"), socks, http);
        QVERIFY(client);
        // terminate must end the client with exit code 0 and close its listeners, so a connect to
        // the HTTP port must not succeed within 300 ms.
        client->terminate();
        QCOMPARE(client->exitCode(), 0);
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, http);
        QVERIFY(!waitUntil([&] { return socket.state() == QAbstractSocket::ConnectedState; }, 300ms));
    }
};

QTEST_GUILESS_MAIN(CompanionsTest)
#include "test_companions.moc"
