/*
 * Starts a relay, an information service, an echo service, a website that answers with the
 * caller's address, and two sharing agents for Tokyo and Berlin. It then builds the product's
 * services over a temporary folder and records a user proxy in internet settings. A single test
 * depends on the order of its steps: activation needs an invite, sharing needs the consent file
 * written beforehand, and connecting needs a selected location. Each state the controller reports
 * is checked against what the other processes saw, including the address the website sees through
 * the local proxy. All state is built once in initTestCase and torn down in cleanupTestCase.
 */
#include "controllers/app_controller.h"
#include "support/product_services.h"
#include "support/internet_settings.h"
#include "support/local_relay_network.h"
#include "support/run_task.h"
#include "support/test_files.h"
#include "support/test_http_server.h"

#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

using namespace orvex;
using namespace orvex::test;
using namespace std::chrono_literals;

// The product's real services (relay client, update service, tunnel runtime
// with the real companions, stores over files) and the controller against the
// local relay network's processes: activate, share, connect to Tokyo, browse
// through the local proxy, disconnect.
class LocalRelayEndToEndTest : public QObject
{
    Q_OBJECT

private:
    // The same authority signs the network's certificates and is handed to the services as caPem,
    // so the services accept the relay.
    TestCertificateAuthority m_ca;
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<LocalRelayNetwork> m_network;
    std::unique_ptr<ChildProgram> m_tokyo;
    std::unique_ptr<ChildProgram> m_berlin;
    std::unique_ptr<TestHttpServer> m_website;
    // The ports these services listen on are filled in by initTestCase and then passed to
    // devnetAddresses and the agents' port lists.
    quint16 m_infoPort = 0;
    quint16 m_echoPort = 0;

    std::unique_ptr<ProductServices> m_services;

    AppController &controller() { return *m_services->controller; }

    void setUserProxy(const QString &enable, const QString &server)
    {
        // Writes both values as typed internet settings. After the disconnect, the test expects
        // ProxyServer to be this server again.
        setInternetSetting(QStringLiteral("ProxyEnable"), QStringLiteral("REG_DWORD"), enable);
        setInternetSetting(QStringLiteral("ProxyServer"), QStringLiteral("REG_SZ"), server);
    }

    // One plain HTTP request through the local proxy's HTTP listener; the answer's body.
    QByteArray fetchThroughLocalProxy(const QByteArray &url)
    {
        QTcpSocket socket;
        // Connects straight to the local proxy's HTTP listener, using the port the services
        // report.
        socket.connectToHost(QHostAddress::LocalHost, m_services->localProxy.http);
        // The same marker is what the disconnect check expects once the listener is closed.
        if (!socket.waitForConnected(2000))
            return "<no local proxy>";
        // The request line holds the full URL, as a proxy expects. No Connection header is sent,
        // so the end of the answer is known only when the other side closes the connection or when
        // waitUntil returns.
        socket.write("GET " + url + " HTTP/1.1\r\nHost: localhost\r\n\r\n");
        QByteArray answer;
        waitUntil([&] {
            answer += socket.readAll();
            return socket.state() == QAbstractSocket::UnconnectedState;
        });
        // Picks up any bytes that arrived together with the close.
        answer += socket.readAll();
        // Drops everything up to and including the first blank line, keeping only the body.
        return answer.mid(answer.indexOf("\r\n\r\n") + 4);
    }

private slots:
    void initTestCase()
    {
        m_dir = std::make_unique<QTemporaryDir>();
        QVERIFY(m_dir->isValid());

        m_network = std::make_unique<LocalRelayNetwork>(m_ca);
        m_network->startRelay();
        m_infoPort = m_network->startInfo();
        m_echoPort = m_network->startEcho();
        m_website = std::make_unique<TestHttpServer>();
        m_website->setHandler([](const RecordedRequest &request) {
            ScriptedResponse response;
            response.body = "seen from " + request.peerAddress.toString().toUtf8();
            return response;
        });
        // Both agents may reach ports 80, 443, the echo port and the website's port.
        const QString ports = QStringLiteral("80,443,%1,%2").arg(m_echoPort).arg(m_website->port());
        m_tokyo = m_network->startAgent(QString::fromLatin1(kTokyoExit.token), QString::fromLatin1(kTokyoExit.address),
                                        true, ports);
        m_berlin = m_network->startAgent(QString::fromLatin1(kBerlinExit.token),
                                         QString::fromLatin1(kBerlinExit.address), true, ports);
        // Both agents must report sharing before the services start, since the location list later
        // expects exactly these two.
        QVERIFY(m_tokyo->waitForErrorText(QStringLiteral("sharing is active")));
        QVERIFY(m_berlin->waitForErrorText(QStringLiteral("sharing is active")));

        m_services = std::make_unique<ProductServices>(
            m_dir->path(), m_ca.caPem(), devnetAddresses(m_network->relayPorts(), m_infoPort, m_echoPort),
            QStringLiteral("devnet-desktop"), 7u);
        // The installer recorded the relay's consent version.
        writeBytes(m_services->localFolder() + QStringLiteral("/OrvexProxy/provisioning/sharing-consent.version"),
                   "2025-03");
        // The user's proxy is off but has a server recorded, which the disconnect must bring back.
        setUserProxy(QStringLiteral("0"), QStringLiteral("corp-proxy:8080"));
    }

    void cleanupTestCase()
    {
        // Services go first, then the agents, then the network they connect to.
        m_services.reset();
        m_tokyo.reset();
        m_berlin.reset();
        m_network.reset();
    }

    void activateShareConnectToTokyoAndDisconnect()
    {
        // The relay wants an invite code: the first attempt without one is refused.
        runTask(controller().initialize());
        QCOMPARE(controller().errorMessage(),
                 std::optional<QString>(QStringLiteral("An invite code is required to activate this device.")));
        runTask(controller().activateWithInvite(QStringLiteral("INVITE-42")));
        QCOMPARE(controller().errorMessage(), std::optional<QString>());
        QVERIFY(!controller().consumerToken().isEmpty());

        // Consent on record: the real agent shares, and the relay sees it.
        QVERIFY(controller().sharing());
        QVERIFY(m_services->runtime->contributorRunning());
        QVERIFY(controller().communityStatus().sharingActive);
        QVERIFY(controller().networkEligibility().has_value() && controller().networkEligibility()->eligible);

        // The exits are the agents connected now, not this device's own.
        QStringList places;
        for (const ExitLocation &location : controller().locations())
            places.append(location.country + QLatin1Char('/') + location.city);
        // Sorted because the order of the locations is not part of what is checked.
        places.sort();
        QCOMPARE(places, (QStringList{QStringLiteral("DE/Berlin"), QStringLiteral("JP/Tokyo")}));

        // A location must be selected before toggling, and toggleConnection connects to that
        // selection.
        runTask(controller().selectLocation(locationKey(QStringLiteral("JP"), QStringLiteral("Tokyo"))));
        runTask(controller().toggleConnection());
        QCOMPARE(controller().errorMessage(), std::optional<QString>());
        QVERIFY(controller().connected());
        // The echo service saw the Tokyo agent's address; the information service knows its network.
        QCOMPARE(controller().exitAddress(), QString::fromLatin1(kTokyoExit.address));
        QCOMPARE(controller().connectedLocation()->city, QStringLiteral("Tokyo"));
        // The network information arrives after the connection, so the test waits for it.
        QVERIFY(waitUntil([&] { return controller().connectedNetwork().has_value(); }));
        QCOMPARE(controller().connectedNetwork()->city, QStringLiteral("Tokyo"));
        QCOMPARE(controller().connectedNetwork()->connectionType, QStringLiteral("Mobile"));
        QCOMPARE(m_services->notifier.shown, QStringList{QStringLiteral("JP|Tokyo, Japan")});
        // While connected, the recorded proxy server is the local proxy's HTTP listener.
        QCOMPARE(internetSetting(QStringLiteral("ProxyServer")), QStringLiteral("REG_SZ    127.0.0.1:%1").arg(m_services->localProxy.http));

        // Browsing through the local proxy leaves from the Tokyo exit.
        QCOMPARE(fetchThroughLocalProxy("http://localhost:" + QByteArray::number(m_website->port()) + "/"),
                 "seen from " + QByteArray(kTokyoExit.address));

        runTask(controller().toggleConnection());
        QCOMPARE(controller().errorMessage(), std::optional<QString>());
        QVERIFY(!controller().connected());
        // The disconnect puts the user's own server back and closes the local proxy's listener.
        QCOMPARE(internetSetting(QStringLiteral("ProxyServer")), QStringLiteral("REG_SZ    corp-proxy:8080"));
        QCOMPARE(fetchThroughLocalProxy("http://localhost/"), QByteArray("<no local proxy>"));
        // Sharing goes on after the disconnect.
        QVERIFY(m_services->runtime->contributorRunning());
    }
};

// Runs the test with a core application and no GUI, which the event-driven tasks and sockets need.
QTEST_GUILESS_MAIN(LocalRelayEndToEndTest)
#include "test_local_relay_end_to_end.moc"
