#include "support/local_relay_network.h"
#include "support/loopback_listener.h"
#include "support/run_task.h"
#include "support/scripted_relay.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <QElapsedTimer>
#include <QtTest>

#include <unistd.h>

#include <functional>
#include <memory>
#include <vector>

using namespace orvex::test;
using namespace std::chrono_literals;

// The companions' limits, with durations and ceilings shortened through the
// development builds' switches: what sends nothing, stalls or piles up is
// closed or refused, and the companions go on serving.
namespace {

// A destination that accepts and then says nothing, holding every connection.
class HoldingServer : public QTcpServer
{
public:
    HoldingServer()
    {
        // qFatal ends the whole run, since every case that uses the holding server depends on this
        // port.
        if (!listen(QHostAddress::LocalHost, 0))
            qFatal("cannot listen on 127.0.0.1");
        // Pending connections are taken in a loop because one newConnection signal may stand for
        // several; the sockets become the server's children and are never read or written, so the
        // peer waits on silence.
        QObject::connect(this, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *socket = nextPendingConnection())
                m_held.push_back(socket);
        });
    }
    // Counts every connection ever accepted, closed ones included, so it only grows.
    int connections() const { return int(m_held.size()); }
    // Ends every connection it holds: the streams through it end on both sides.
    void closeAll()
    {
        // Closed sockets stay in m_held, so after this connections() is unchanged while open()
        // falls.
        for (QTcpSocket *socket : m_held)
            socket->close();
    }
    // Only sockets still connected count, which is how a case sees that a companion let go of its
    // destination.
    int open() const
    {
        int count = 0;
        for (QTcpSocket *socket : m_held)
            count += socket->state() == QAbstractSocket::ConnectedState ? 1 : 0;
        return count;
    }

private:
    std::vector<QTcpSocket *> m_held;
};

// A listener whose queue is full: a connection to it never completes.
class FullListener
{
public:
    FullListener()
    {
        m_listener = listenOnLoopback(0, m_port);
        // The filler connects and is never accepted; its two-second wait and its result are not
        // checked.
        m_filler.connectToHost(QHostAddress::LocalHost, m_port);
        m_filler.waitForConnected(2000);
    }
    ~FullListener() { ::close(m_listener); }
    quint16 port() const { return m_port; }

private:
    int m_listener = -1;
    quint16 m_port = 0;
    QTcpSocket m_filler;
};

bool connectTo(QTcpSocket &socket, quint16 port)
{
    socket.connectToHost(QHostAddress::LocalHost, port);
    // Polls the state for up to 5 s instead of blocking in waitForConnected.
    return waitUntil([&] { return socket.state() == QAbstractSocket::ConnectedState; }, 5s);
}

bool closedByPeer(QTcpSocket &socket, std::chrono::milliseconds timeout = 5s)
{
    // The default of 5 s leaves ample room for the 300 ms deadlines the cases set.
    return waitUntil([&] { return socket.state() == QAbstractSocket::UnconnectedState; }, timeout);
}

QByteArray receiveUntil(QTcpSocket &socket, const QByteArray &end)
{
    QByteArray received;
    // Stops at the end marker or a hang-up; on a timeout the partial bytes are returned, so
    // callers judge by content, not by success.
    waitUntil([&] {
        received += socket.readAll();
        return received.contains(end) || socket.state() == QAbstractSocket::UnconnectedState;
    }, 5s);
    // The last readAll picks up bytes that arrived after the final poll.
    return received + socket.readAll();
}

// A CONNECT through the HTTP listener; the answer's head.
QByteArray httpConnect(QTcpSocket &socket, quint16 proxyPort, quint16 targetPort)
{
    // This text never starts with an HTTP status line, so callers' prefix checks fail on it.
    if (!connectTo(socket, proxyPort))
        return "<no connection>";
    socket.write("CONNECT 127.0.0.1:" + QByteArray::number(targetPort) + " HTTP/1.1\r\n\r\n");
    return receiveUntil(socket, "\r\n\r\n");
}

// The reply code of a SOCKS5 CONNECT to 127.0.0.1:port, -1 without one.
int socksConnect(QTcpSocket &socket, quint16 proxyPort, quint16 targetPort)
{
    if (!connectTo(socket, proxyPort))
        return -1;
    // Greeting: version 5, one method offered, method 0 (no authentication).
    socket.write(QByteArray("\x05\x01\x00", 3));
    // Everything read is compared, so a different method or an extra byte also fails here.
    if (receiveUntil(socket, QByteArray("\x05\x00", 2)) != QByteArray("\x05\x00", 2))
        return -1;
    socket.write(QByteArray("\x05\x01\x00\x01\x7f\x00\x00\x01", 8) + char(targetPort >> 8) + char(targetPort & 0xff));
    QByteArray reply;
    waitUntil([&] {
        reply += socket.readAll();
        return reply.size() >= 10 || socket.state() == QAbstractSocket::UnconnectedState;
    }, 5s);
    // An IPv4 reply is ten bytes with the reply code second: 0 when the stream opened, 1 for the
    // ceiling's general failure; a hang-up before two bytes gives -1.
    return reply.size() >= 2 ? int(reply[1]) : -1;
}

// Runs attempt (which may run the event loop itself) until it succeeds or the time is up.
bool retry(const std::function<bool()> &attempt, std::chrono::milliseconds timeout = 5s)
{
    // The first attempt runs without waiting; the deadline is checked only after a failed attempt,
    // so one slow attempt can overrun it.
    QElapsedTimer clock;
    clock.start();
    while (!attempt()) {
        if (clock.elapsed() > timeout.count())
            return false;
        drainEvents(50ms);
    }
    return true;
}

// Sets environment variables for the children started while it lives.
class ScopedEnvironment
{
public:
    explicit ScopedEnvironment(std::initializer_list<std::pair<const char *, const char *>> values)
    {
        // Any value a variable had before is not restored by the destructor, only removed; the
        // stored names point at the caller's literals.
        for (const auto &[name, value] : values) {
            qputenv(name, value);
            m_names.push_back(name);
        }
    }
    ~ScopedEnvironment()
    {
        for (const char *name : m_names)
            qunsetenv(name);
    }

private:
    std::vector<const char *> m_names;
};

} // namespace

// All cases share one relay network, the Tokyo exit agent and m_holding, which is built with the
// object so its port exists when initTestCase hands it to the agent.
class CompanionLimitsTest : public QObject
{
    Q_OBJECT

private:
    TestCertificateAuthority m_ca;
    std::unique_ptr<LocalRelayNetwork> m_network;
    std::unique_ptr<ChildProgram> m_tokyo;
    HoldingServer m_holding;

    // A client of the known device in Japan with the given switches; its ports.
    std::unique_ptr<ChildProgram> startClient(std::initializer_list<std::pair<const char *, const char *>> switches,
                                              ClientPorts &ports)
    {
        // The variables exist only until this returns, so they reach this one client and no later
        // child.
        const ScopedEnvironment environment(switches);
        return m_network->startClientOnFreePorts(QString::fromLatin1(kKnownConsumerToken), QStringLiteral("JP"), ports);
    }

    // A client whose relay is the given port on 127.0.0.1.
    std::unique_ptr<ChildProgram> startClientOfRelay(quint16 relayPort,
                                                     std::initializer_list<std::pair<const char *, const char *>> switches,
                                                     quint16 httpPort)
    {
        // Built apart from the test process's own environment, so these switches reach only this
        // child.
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("ORVEX_DEVICE_TOKEN"), QString::fromLatin1(kKnownConsumerToken));
        for (const auto &[name, value] : switches)
            environment.insert(QString::fromLatin1(name), QString::fromLatin1(value));
        // The SOCKS listener gets a free port that is not kept; callers use only the HTTP
        // listener.
        auto client = std::make_unique<ChildProgram>(
            LocalRelayNetwork::companion(QStringLiteral("orvex-client")),
            QStringList{QStringLiteral("-relay=localhost:%1").arg(relayPort),
                        QStringLiteral("-listen=127.0.0.1:%1").arg(freeLoopbackPort()),
                        QStringLiteral("-http-listen=127.0.0.1:%1").arg(httpPort), QStringLiteral("-ca=") + m_ca.caFile(),
                        QStringLiteral("-country=JP")},
            environment);
        // The result is not checked: a client that never listens shows as the caller's failed
        // CONNECT, with its error output attached.
        client->waitForErrorText(QStringLiteral("local proxy listening"));
        return client;
    }

    // An agent with the local test network's rules and the given switches, at a scripted relay.
    std::unique_ptr<ChildProgram> startAgent(ScriptedRelay &relay, quint16 targetPort,
                                             std::initializer_list<std::pair<const char *, const char *>> switches)
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("ORVEX_DEVICE_TOKEN"), QStringLiteral("contributor-limits"));
        environment.insert(QStringLiteral("ORVEX_DEVNET_ALLOW_LOCAL_DESTINATIONS"), QStringLiteral("1"));
        for (const auto &[name, value] : switches)
            environment.insert(QString::fromLatin1(name), QString::fromLatin1(value));
        // Nothing waits here; callers wait with relay.waitForAgent.
        return std::make_unique<ChildProgram>(
            LocalRelayNetwork::companion(QStringLiteral("orvex-agent")),
            QStringList{QStringLiteral("-server=127.0.0.1:%1").arg(relay.serverPort()),
                        QStringLiteral("-ca=") + m_ca.caFile(), QStringLiteral("-allowed-ports=%1").arg(targetPort),
                        QStringLiteral("-max-connections=0"), QStringLiteral("-accept-sharing")},
            environment);
    }

    static QString open(ScriptedRelay &relay, int stream, quint16 port)
    {
        const QString id = ScriptedRelay::streamId(stream);
        // Each stream number gives its own id, and the answer's "result" field is the outcome;
        // "<no answer>" when none arrived.
        relay.sendControlLine("OPEN " + id.toLatin1() + " 127.0.0.1 " + QByteArray::number(port));
        const auto answer = relay.waitForAnswer(id);
        return answer ? answer->value(QStringLiteral("result")) : QStringLiteral("<no answer>");
    }

private slots:
    void initTestCase()
    {
        m_network = std::make_unique<LocalRelayNetwork>(m_ca);
        m_network->startRelay();
        m_tokyo = m_network->startAgent(QString::fromLatin1(kTokyoExit.token), QString::fromLatin1(kTokyoExit.address),
                                        true, QString::number(m_holding.serverPort()));
        // Client cases reach m_holding through this agent, so it must share before any case runs.
        QVERIFY(m_tokyo->waitForErrorText(QStringLiteral("contributor authenticated; sharing is active")));
    }

    void cleanupTestCase()
    {
        m_tokyo.reset();
        m_network.reset();
    }

    // --- The local proxy ---------------------------------------------------------------

    void aConnectionThatSendsNothingIsClosedAtTheDeadline_data()
    {
        QTest::addColumn<bool>("socks");
        QTest::addColumn<QByteArray>("sent");
        QTest::newRow("SOCKS5, nothing") << true << QByteArray();
        QTest::newRow("SOCKS5, half a greeting") << true << QByteArray("\x05", 1);
        // Greeting 05 01 00, then a request cut inside a domain name: type 3, length 9, only four
        // of the nine bytes, twelve in all.
        QTest::newRow("SOCKS5, half a request") << true << QByteArray("\x05\x01\x00\x05\x01\x00\x03\x09" "exam", 12);
        QTest::newRow("HTTP, nothing") << false << QByteArray();
        QTest::newRow("HTTP, half a head") << false << QByteArray("CONNECT example.com:443 HTTP/1.1\r\n");
    }

    void aConnectionThatSendsNothingIsClosedAtTheDeadline()
    {
        QFETCH(bool, socks);
        QFETCH(QByteArray, sent);
        ClientPorts ports;
        // 300 ms to finish the handshake, well inside closedByPeer's 5 s.
        auto client = startClient({{"ORVEX_CLIENT_HANDSHAKE_MS", "300"}}, ports);
        QTcpSocket socket;
        QVERIFY(connectTo(socket, socks ? ports.socks : ports.http));
        socket.write(sent);
        QVERIFY(closedByPeer(socket));
        // Only the silent connection ended; the client is still up.
        QVERIFY(client->running());
    }

    void aStalledRelayDoesNotHoldAStream_data()
    {
        QTest::addColumn<QString>("relay");
        QTest::addColumn<QByteArray>("answer");
        // The relay's connection never completes: the relay counts as unreachable.
        QTest::newRow("no connection") << "full" << QByteArray("HTTP/1.1 502 Bad Gateway");
        // No TLS handshake: the relay counts as unreachable.
        QTest::newRow("no TLS handshake") << "plain" << QByteArray("HTTP/1.1 502 Bad Gateway");
        // TLS, then no status line.
        QTest::newRow("no status line") << "tls" << QByteArray("HTTP/1.1 504 Gateway Timeout");
    }

    void aStalledRelayDoesNotHoldAStream()
    {
        QFETCH(QString, relay);
        QFETCH(QByteArray, answer);
        FullListener fullRelay;
        HoldingServer plainRelay;
        ScriptedRelay tlsRelay(m_ca);
        const quint16 relayPort = relay == "full" ? fullRelay.port()
                                : relay == "plain" ? plainRelay.serverPort()
                                                   : tlsRelay.serverPort();
        const quint16 http = freeLoopbackPort();
        auto client = startClientOfRelay(relayPort,
                                         {{"ORVEX_CLIENT_RELAY_HANDSHAKE_MS", "300"}, {"ORVEX_CLIENT_RELAY_ANSWER_MS", "300"}},
                                         http);
        QTcpSocket socket;
        // The client's error output is shown when the answer differs.
        QVERIFY2(httpConnect(socket, http, 443).startsWith(answer), qPrintable(client->errorOutput()));
        QVERIFY(closedByPeer(socket));
        QVERIFY(waitUntil([&] { return plainRelay.open() + tlsRelay.openConnections() == 0; }, 5s));
    }

    void anIdleStreamIsClosed()
    {
        ClientPorts ports;
        auto client = startClient({{"ORVEX_CLIENT_IDLE_MS", "300"}}, ports);
        // A snapshot, since m_holding keeps sockets from earlier cases.
        const int held = m_holding.connections();
        QTcpSocket socket;
        QCOMPARE(socksConnect(socket, ports.socks, m_holding.serverPort()), 0);
        // Waits until the destination holds the stream, so the idle deadline is measured on a
        // fully open stream.
        QVERIFY(waitUntil([&] { return m_holding.connections() == held + 1; }));
        QVERIFY(closedByPeer(socket));
    }

    // At the ceiling the newcomer is told so, and served again once a stream ended.
    void atTheCeilingTheNextIsRefusedAndLaterServed()
    {
        ClientPorts ports;
        // With a ceiling of 2, one stream over HTTP and one over SOCKS5 fill it, and a third is
        // refused on both listeners, so they share one count.
        auto client = startClient({{"ORVEX_CLIENT_MAX_STREAMS", "2"}}, ports);
        QTcpSocket first, second;
        QCOMPARE(httpConnect(first, ports.http, m_holding.serverPort()), QByteArray("HTTP/1.1 200 Connection established\r\n\r\n"));
        QCOMPARE(socksConnect(second, ports.socks, m_holding.serverPort()), 0);

        QTcpSocket refusedHttp, refusedSocks;
        QVERIFY(httpConnect(refusedHttp, ports.http, m_holding.serverPort()).startsWith("HTTP/1.1 503 Service Unavailable\r\n"));
        QCOMPARE(socksConnect(refusedSocks, ports.socks, m_holding.serverPort()), 1);   // general failure
        QVERIFY(closedByPeer(refusedHttp));
        QVERIFY(closedByPeer(refusedSocks));

        // Ends one stream on both sides to free a slot.
        first.abort();
        m_holding.closeAll();
        QTcpSocket later;
        // The slot frees up asynchronously, so the CONNECT is retried, resetting the socket before
        // each try.
        QVERIFY(retry([&] {
            later.abort();
            return httpConnect(later, ports.http, m_holding.serverPort()).startsWith("HTTP/1.1 200");
        }));
        QVERIFY(client->running());
    }

    // --- The exit agent ----------------------------------------------------------------

    // -max-connections=0 asks for no limit; the agent keeps its own ceiling.
    void theAgentKeepsItsCeilingWithoutALimit()
    {
        ScriptedRelay relay(m_ca);
        auto agent = startAgent(relay, m_holding.serverPort(), {{"ORVEX_AGENT_STREAM_CEILING", "2"}});
        QVERIFY2(relay.waitForAgent(), qPrintable(agent->errorOutput()));
        // The hello reports the ceiling of 2 even though -max-connections=0 was passed.
        QCOMPARE(relay.agentHello().value(QStringLiteral("max-connections")), QStringLiteral("2"));
        QCOMPARE(open(relay, 1, m_holding.serverPort()), QStringLiteral("ok"));
        QCOMPARE(open(relay, 2, m_holding.serverPort()), QStringLiteral("ok"));
        QCOMPARE(open(relay, 3, m_holding.serverPort()), QStringLiteral("refused exit busy"));

        // Ends stream 1 from the relay side and at the destination; stream numbers keep rising so
        // every retry opens a fresh id.
        relay.dataConnection(ScriptedRelay::streamId(1))->abort();
        m_holding.closeAll();
        int stream = 4;
        QVERIFY2(retry([&] { return open(relay, stream++, m_holding.serverPort()) == QStringLiteral("ok"); }),
                 qPrintable(agent->errorOutput()));
        QVERIFY(agent->running());
    }

    void theAgentClosesAnIdleStream()
    {
        ScriptedRelay relay(m_ca);
        auto agent = startAgent(relay, m_holding.serverPort(), {{"ORVEX_AGENT_IDLE_MS", "300"}});
        QVERIFY(relay.waitForAgent());
        // Counted before opening, since earlier cases leave connected sockets behind.
        const int held = m_holding.open();
        QCOMPARE(open(relay, 1, m_holding.serverPort()), QStringLiteral("ok"));
        QSslSocket *data = relay.dataConnection(ScriptedRelay::streamId(1));
        // After 300 ms without traffic the agent closes the relay's data connection for the
        // stream.
        QVERIFY(closedByPeer(*data));
        // The destination side of the stream is dropped as well.
        QVERIFY(waitUntil([&] { return m_holding.open() == held; }));
    }

    void theAgentGivesUpADestinationThatDoesNotAnswer()
    {
        FullListener full;
        ScriptedRelay relay(m_ca);
        auto agent = startAgent(relay, full.port(), {{"ORVEX_AGENT_CONNECT_MS", "300"}});
        QVERIFY(relay.waitForAgent());
        // The destination's connection never completes, so the 300 ms connect deadline decides the
        // answer.
        QCOMPARE(open(relay, 1, full.port()), QStringLiteral("failed destination unreachable"));
    }
};

QTEST_GUILESS_MAIN(CompanionLimitsTest)
#include "test_companion_limits.moc"
