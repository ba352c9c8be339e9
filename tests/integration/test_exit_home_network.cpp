/*
 * Runs the real exit agent as a child process in a private network namespace whose loopback
 * carries a public IPv4 subnet and a home IPv6 prefix, with a replaced hosts file. A scripted
 * relay sends it control lines, mostly OPEN requests for streams into that network. Each request
 * is checked for the agent's fixed answer, for no connection reaching the listener on every
 * address, and for the agent still running. initTestCase first shows those destinations are
 * reachable without the agent, so every refusal comes from the agent's policy. Slots run in
 * declaration order, and the log check relies on refusals made by earlier rows.
 */
#include "support/local_relay_network.h"
#include "support/private_network.h"
#include "support/run_task.h"
#include "support/scripted_relay.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

using namespace orvex::test;
using namespace std::chrono_literals;

// The real exit agent, with production rules, on a machine with a home
// network: this test's own network namespace, whose loopback carries a
// public IPv4 subnet (81.2.69.128/26, the agent at .160) and a home IPv6 /64
// (2a02:8071:1234:5600::/64, the agent at ::5), and whose hosts file names
// devices in it. A scripted relay asks for streams into that network; each
// is refused with a fixed reason, and a listener on every address of the
// network sees no connection.
namespace {

constexpr char kOwnV4[] = "81.2.69.160";
constexpr char kNeighbourV4[] = "81.2.69.170";
constexpr char kOwnV6[] = "2a02:8071:1234:5600::5";
// The exact result text expected for every destination the policy refuses.
constexpr char kRefused[] = "refused destination not allowed";

QByteArray hostsFile()
{
    // Names resolve only inside this namespace; mixed.example.net gets one public and one private
    // address, so its refusal shows every resolved address is checked.
    return "127.0.0.1 localhost\n"
           "::1 localhost\n"
           "81.2.69.170 nas printer.local router.home.arpa\n"
           // One of several addresses is private.
           "93.184.216.34 mixed.example.net\n"
           "10.1.2.3 mixed.example.net\n"
           // The network's own NAT64 prefix, 2a02:8071:64::/96 (RFC 7050).
           "2a02:8071:64::c000:aa ipv4only.arpa\n";
}

} // namespace

class ExitHomeNetworkTest : public QObject
{
    Q_OBJECT

private:
    TestCertificateAuthority m_ca;
    QTemporaryDir m_dir;
    std::unique_ptr<ScriptedRelay> m_relay;
    std::unique_ptr<ChildProgram> m_agent;
    QTcpServer m_listener;   // every address of the home network, port m_port
    // Counts connections the listener accepted; reset after the reachability probes so rows can
    // require it to stay 0.
    int m_connections = 0;
    quint16 m_port = 0;
    // Starts at 1 and rises with every OPEN, so no stream id is ever reused.
    int m_nextStream = 1;

    // The agent's answer to one OPEN.
    QString open(const QByteArray &host, quint16 port)
    {
        // Each call takes the next id, so an answer cannot be confused with an earlier stream's.
        const QString id = ScriptedRelay::streamId(m_nextStream++);
        m_relay->sendControlLine("OPEN " + id.toLatin1() + " " + host + " " + QByteArray::number(port));
        const auto answer = m_relay->waitForAnswer(id);
        // A missing answer becomes "<no answer>", so the comparison fails with readable text
        // instead of an empty string.
        return answer ? answer->value(QStringLiteral("result")) : QStringLiteral("<no answer>");
    }

    bool listenerReachedAt(const QString &address)
    {
        // The count before the attempt, so only a connection made by this probe counts.
        const int before = m_connections;
        QTcpSocket probe;
        probe.connectToHost(QHostAddress(address), m_port);
        // The probe socket stays alive while waiting, because it is destroyed when the method
        // returns.
        return waitUntil([&] { return m_connections > before; }, 5s);
    }

private slots:
    void initTestCase()
    {
        // An empty reason means the namespace was entered; any other text skips the whole test
        // case.
        const QString why = enterPrivateNetwork();
        if (!why.isEmpty())
            QSKIP(qPrintable(why));
        QVERIFY(addInterfaceAddress(QStringLiteral("81.2.69.160/26")));
        QVERIFY(addInterfaceAddress(QStringLiteral("2a02:8071:1234:5600::5/64")));
        QFile hosts(m_dir.filePath(QStringLiteral("hosts")));
        QVERIFY(hosts.open(QIODevice::WriteOnly) && hosts.write(hostsFile()) > 0);
        hosts.close();
        QVERIFY(replaceHostsFile(hosts.fileName()));

        // Listening on any address with port 0 covers every address of the home network on one
        // chosen port.
        QVERIFY(m_listener.listen(QHostAddress::Any, 0));
        m_port = m_listener.serverPort();
        connect(&m_listener, &QTcpServer::newConnection, this, [this] {
            // Accepted sockets are only counted and released; nothing is read from them.
            while (auto *socket = m_listener.nextPendingConnection()) {
                ++m_connections;
                socket->deleteLater();
            }
        });
        // The network is real: without the policy these destinations answer.
        QVERIFY(listenerReachedAt(QString::fromLatin1(kOwnV4)));
        QVERIFY(listenerReachedAt(QString::fromLatin1(kNeighbourV4)));
        QVERIFY(listenerReachedAt(QString::fromLatin1(kOwnV6)));

        m_relay = std::make_unique<ScriptedRelay>(m_ca);
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("ORVEX_DEVICE_TOKEN"), QStringLiteral("contributor-home"));
        // Removed so the agent runs with production rules rather than local-destination
        // exceptions.
        environment.remove(QStringLiteral("ORVEX_DEVNET_ALLOW_LOCAL_DESTINATIONS"));
        m_agent = std::make_unique<ChildProgram>(
            LocalRelayNetwork::companion(QStringLiteral("orvex-agent")),
            QStringList{QStringLiteral("-server=127.0.0.1:%1").arg(m_relay->serverPort()),
                        QStringLiteral("-ca=") + m_ca.caFile(), QStringLiteral("-allowed-ports=443,%1").arg(m_port),
                        QStringLiteral("-accept-sharing")},
            environment);
        // On failure the agent's error output shows why it never reached the relay.
        QVERIFY2(m_relay->waitForAgent(), qPrintable(m_agent->errorOutput()));
        m_connections = 0;
    }

    void cleanupTestCase()
    {
        // The agent is stopped before the relay it connects to.
        m_agent.reset();
        m_relay.reset();
    }

    void homeDestinationsAreRefusedWithAFixedReason_data()
    {
        QTest::addColumn<QByteArray>("host");
        QTest::addColumn<bool>("allowedPort");
        QTest::addColumn<QString>("result");
        // allowedPort defaults to true; only the port row sends a port outside the allowed list.
        const auto row = [](const char *name, const char *host, const char *result, bool allowedPort = true) {
            QTest::newRow(name) << QByteArray(host) << allowedPort << QString::fromLatin1(result);
        };
        row("own interface address", kOwnV4, kRefused);
        row("own global IPv6 address", kOwnV6, kRefused);
        row("a neighbour in the on-link public IPv4 subnet", kNeighbourV4, kRefused);
        row("the router, prefix::1 of the home /64", "2a02:8071:1234:5600::1", kRefused);
        row("a host in the home /64", "2a02:8071:1234:5600:a1b2:c3d4:e5f6:1", kRefused);
        row("a single-label name", "nas", kRefused);
        row("a single-label name with the root dot", "NAS.", kRefused);
        row(".local name", "printer.local", kRefused);
        row(".home.arpa name", "router.home.arpa", kRefused);
        row("a name with a private address among several", "mixed.example.net", kRefused);
        row("IPv4-mapped private address", "::ffff:192.168.1.20", kRefused);
        row("IPv4-mapped own address", "::ffff:81.2.69.160", kRefused);
        row("well-known NAT64 of a private address", "64:ff9b::a01:203", kRefused);
        row("the network's own NAT64 prefix, private IPv4", "2a02:8071:64::a01:203", kRefused);
        row("the network's own NAT64 prefix, own IPv4", "2a02:8071:64::5102:45a0", kRefused);
        // A public destination on a port outside the list gets its own refusal text.
        row("a port that is not allowed", "93.184.216.34", "refused port not allowed", false);
        // A name that does not resolve gets a failure, not a refusal.
        row("a name that does not resolve", "unknown.example.net", "failed destination unreachable");
    }

    void homeDestinationsAreRefusedWithAFixedReason()
    {
        QFETCH(QByteArray, host);
        QFETCH(bool, allowedPort);
        QFETCH(QString, result);
        // 22 stands for a port outside the allowed list.
        QCOMPARE(open(host, allowedPort ? m_port : 22), result);
        QCOMPARE(m_connections, 0);
        // No refusal may stop the agent.
        QVERIFY(m_agent->running());
    }

    // The exit's public address, as the relay sees it, is one of this machine's.
    void theAddressTheRelayReportsIsRefused()
    {
        // Reported by the relay, the address becomes known to the agent, which logs it before the
        // stream check.
        m_relay->sendControlLine("ADDRESS 62.4.5.6");
        QVERIFY(m_agent->waitForErrorText(QStringLiteral("the relay sees this exit at 62.4.5.6")));
        QCOMPARE(open("62.4.5.6", m_port), QString::fromLatin1(kRefused));
        // The IPv4-mapped IPv6 form of the reported address is refused too.
        QCOMPARE(open("::ffff:62.4.5.6", m_port), QString::fromLatin1(kRefused));
    }

    // A network that appears while sharing is known before the next stream.
    void anAddressAddedWhileSharingIsRefused()
    {
        // The number of earlier reads, so the wait below needs a new read that follows the added
        // address.
        const int reads = int(m_agent->errorOutput().count(QLatin1String("home network read:")));
        QVERIFY(addInterfaceAddress(QStringLiteral("62.9.9.1/28")));
        QVERIFY2(m_agent->waitForErrorText(QStringLiteral("home network read:"), reads + 1),
                 qPrintable(m_agent->errorOutput()));
        // The new address is live on this machine before the agent is asked for it.
        QVERIFY(listenerReachedAt(QStringLiteral("62.9.9.5")));
        const int seen = m_connections;
        QCOMPARE(open("62.9.9.5", m_port), QString::fromLatin1(kRefused));
        // No new connection: the refused stream never reached the listener.
        QCOMPARE(m_connections, seen);
    }

    // What the relay client learns is the fixed text; the contributor's log has the detail.
    void theDetailStaysInTheAgentsLog()
    {
        const QString log = m_agent->errorOutput();
        // printer.local and mixed.example.net were refused by earlier rows, so those log lines are
        // already written.
        QVERIFY2(log.contains(QLatin1String("refused a stream to printer.local:")), qPrintable(log));
        QVERIFY2(log.contains(QLatin1String("is a local-only name")), qPrintable(log));
        QVERIFY2(log.contains(QLatin1String("destination 10.1.2.3 is in a private range")), qPrintable(log));
    }

    // Only 64 lower-case hex digits name a stream; anything else is no command.
    void anOpenWithAMalformedStreamIdIsIgnored_data()
    {
        QTest::addColumn<QByteArray>("streamId");
        // streamId is upper-cased, so the valid hex digits are in the wrong case.
        QTest::newRow("upper case") << ScriptedRelay::streamId(0xABC).toUpper().toLatin1();
        // Dropping the first digit of a valid id leaves 63.
        QTest::newRow("63 digits") << ScriptedRelay::streamId(7).mid(1).toLatin1();
        QTest::newRow("65 digits") << (ScriptedRelay::streamId(7) + QLatin1Char('0')).toLatin1();
        // Right length, but no character is a hex digit.
        QTest::newRow("not hex") << QByteArray(64, 'g');
    }

    void anOpenWithAMalformedStreamIdIsIgnored()
    {
        QFETCH(QByteArray, streamId);
        // The count before sending, so the wait needs one new ignored-command line.
        const int ignored = int(m_agent->errorOutput().count(QLatin1String("ignored a command from the relay")));
        const int answers = m_relay->dataConnections();
        m_relay->sendControlLine("OPEN " + streamId + " 93.184.216.34 443");
        QVERIFY(m_agent->waitForErrorText(QStringLiteral("ignored a command from the relay"), ignored + 1));
        // An unchanged data connection count shows no stream was opened for the ignored command.
        QCOMPARE(m_relay->dataConnections(), answers);
    }
};

// Runs the tests with a core application and an event loop but no GUI.
QTEST_GUILESS_MAIN(ExitHomeNetworkTest)
#include "test_exit_home_network.moc"
