#include "controllers/app_controller.h"
#include "net/http_client.h"
#include "platform/data_protector.h"
#include "platform/protected_store.h"
#include "services/app_preferences.h"
#include "services/app_update_service.h"
#include "services/credential_store.h"
#include "services/exit_api.h"
#include "services/tunnel_runtime.h"
#include "support/companion_fixtures.h"
#include "support/internet_settings.h"
#include "support/local_relay_network.h"
#include "support/manual_clock.h"
#include "support/run_task.h"
#include "support/test_assets.h"
#include "support/test_files.h"
#include "support/test_http_server.h"

#include <QDir>
#include <QLockFile>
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
namespace {

class RecordingNotifier final : public ConnectionNotifier
{
public:
    QCoro::Task<> connected(QString country, QString label) override
    {
        shown.append(country + QLatin1Char('|') + label);
        co_return;
    }
    QStringList shown;
};

QCoro::Task<QString> fixedAppVersion()
{
    co_return QStringLiteral("1.8.6");
}

QCoro::Task<QString> fixedMachineId()
{
    co_return QStringLiteral("devnet-machine");
}

QCoro::Task<QString> steadyNetworkSignature()
{
    co_return QStringLiteral("lo=127.0.0.1");
}

QCoro::Task<> noBroadcast()
{
    co_return;
}

} // namespace

class LocalRelayEndToEndTest : public QObject
{
    Q_OBJECT

private:
    TestCertificateAuthority m_ca;
    std::unique_ptr<QLockFile> m_portsLock;
    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_previousFolder;
    std::unique_ptr<LocalRelayNetwork> m_network;
    std::unique_ptr<ChildProgram> m_tokyo;
    std::unique_ptr<ChildProgram> m_berlin;
    std::unique_ptr<TestHttpServer> m_website;
    quint16 m_infoPort = 0;
    quint16 m_echoPort = 0;

    std::unique_ptr<TestAssetBundle> m_assets;
    std::unique_ptr<ManualClock> m_clock;
    std::unique_ptr<platform::FileProtectedStore> m_protectedStore;
    std::unique_ptr<SecureCredentialStore> m_credentials;
    std::unique_ptr<FileAppPreferenceStore> m_preferences;
    std::unique_ptr<OrvexExitApi> m_api;
    std::unique_ptr<RelayAppUpdateService> m_updates;
    std::unique_ptr<ProcessTunnelRuntime> m_runtime;
    std::unique_ptr<RecordingNotifier> m_notifier;
    std::unique_ptr<AppController> m_controller;

    QString path(const QString &relative) const { return m_dir->filePath(relative); }
    QString localFolder() const { return path(QStringLiteral("local")); }

    TunnelRuntimeSettings runtimeSettings() const
    {
        TunnelRuntimeSettings settings;
        settings.relayHost = QStringLiteral("localhost");
        settings.clientRelayPort = m_network->relayPorts().client;
        settings.contributorPort = m_network->relayPorts().contributor;
        settings.addressEchoUrl = QUrl(QStringLiteral("https://localhost:%1").arg(m_echoPort));
        settings.extraEchoRoots = HttpClient::certificatesFromPem(m_ca.caPem());
        settings.systemProxy.localAppDataFolder = localFolder();
        settings.systemProxy.notifySettingsChanged = noBroadcast;
        settings.durations.portReleaseWait = 1s;
        settings.durations.contributorReadyLimit = 8s;
        return settings;
    }

    void setUserProxy(const QString &enable, const QString &server)
    {
        runRegistryTool({QStringLiteral("add"), SystemProxyController::kRegistryKey, QStringLiteral("/v"),
                         QStringLiteral("ProxyEnable"), QStringLiteral("/t"), QStringLiteral("REG_DWORD"),
                         QStringLiteral("/d"), enable, QStringLiteral("/f")});
        runRegistryTool({QStringLiteral("add"), SystemProxyController::kRegistryKey, QStringLiteral("/v"),
                         QStringLiteral("ProxyServer"), QStringLiteral("/t"), QStringLiteral("REG_SZ"),
                         QStringLiteral("/d"), server, QStringLiteral("/f")});
    }

    // One plain HTTP request through the local proxy's HTTP listener; the answer's body.
    QByteArray fetchThroughLocalProxy(const QByteArray &url)
    {
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, settings::kLocalHttpPort);
        if (!socket.waitForConnected(2000))
            return "<no local proxy>";
        socket.write("GET " + url + " HTTP/1.1\r\nHost: localhost\r\n\r\n");
        QByteArray answer;
        waitUntil([&] {
            answer += socket.readAll();
            return socket.state() == QAbstractSocket::UnconnectedState;
        });
        answer += socket.readAll();
        return answer.mid(answer.indexOf("\r\n\r\n") + 4);
    }

private slots:
    void initTestCase()
    {
        m_portsLock = lockLocalProxyPorts();
        QVERIFY(m_portsLock);
        m_previousFolder = QDir::currentPath();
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
        const QString ports = QStringLiteral("80,443,%1,%2").arg(m_echoPort).arg(m_website->port());
        m_tokyo = m_network->startAgent(QString::fromLatin1(kTokyoExit.token), QString::fromLatin1(kTokyoExit.address),
                                        true, ports);
        m_berlin = m_network->startAgent(QString::fromLatin1(kBerlinExit.token),
                                         QString::fromLatin1(kBerlinExit.address), true, ports);
        QVERIFY(m_tokyo->waitForErrorText(QStringLiteral("sharing is active")));
        QVERIFY(m_berlin->waitForErrorText(QStringLiteral("sharing is active")));

        qputenv("ORVEXPROXY_REGISTRY_FILE", path(QStringLiteral("registry.json")).toLocal8Bit());
        qputenv("LOCALAPPDATA", localFolder().toLocal8Bit());
        qputenv("ORVEXPROXY_BIN_DIR", QByteArray(ORVEX_COMPANION_BIN_DIR));
        // The companions find the relay's CA in certs/ beside the working folder.
        writeBytes(path(QStringLiteral("work/certs/ca.pem")), m_ca.caPem());
        QVERIFY(QDir::setCurrent(path(QStringLiteral("work"))));
        // The installer recorded the relay's consent version.
        writeBytes(path(QStringLiteral("local/OrvexProxy/provisioning/sharing-consent.version")), "2025-03");
        setUserProxy(QStringLiteral("0"), QStringLiteral("corp-proxy:8080"));

        m_assets = std::make_unique<TestAssetBundle>(m_ca.caPem());
        m_clock = std::make_unique<ManualClock>();
        const auto files = SecureCredentialStore::storageFiles(path(QStringLiteral("roaming")));
        m_protectedStore = std::make_unique<platform::FileProtectedStore>(
            files.dataFile, platform::createUserDataProtector(files.keyFile));
        m_credentials = std::make_unique<SecureCredentialStore>(*m_protectedStore, localFolder());
        m_preferences = std::make_unique<FileAppPreferenceStore>(localFolder());
        const QString relayApi = QStringLiteral("https://localhost:%1").arg(m_network->relayPorts().api);
        m_api = std::make_unique<OrvexExitApi>(relayApi, *m_assets, fixedAppVersion, fixedMachineId, *m_clock,
                                               QStringLiteral("http://127.0.0.1:%1").arg(m_infoPort));
        m_updates = std::make_unique<RelayAppUpdateService>(relayApi, *m_assets, installedAppVersion);
        m_runtime = std::make_unique<ProcessTunnelRuntime>(runtimeSettings());
        m_notifier = std::make_unique<RecordingNotifier>();
        m_controller = std::make_unique<AppController>(AppControllerServices{
            *m_api, *m_credentials, *m_notifier, *m_preferences, *m_runtime, *m_updates, *m_clock,
            QStringLiteral("devnet-desktop"), steadyNetworkSignature, 7u});
    }

    void cleanupTestCase()
    {
        if (m_controller)
            m_controller->dispose();
        if (m_runtime)
            runTask(m_runtime->dispose());
        if (m_api)
            runTask(m_api->close());
        drainEvents(50ms);
        m_controller.reset();
        m_runtime.reset();
        m_api.reset();
        m_updates.reset();
        QDir::setCurrent(m_previousFolder);
        for (const char *name : {"ORVEXPROXY_REGISTRY_FILE", "LOCALAPPDATA", "ORVEXPROXY_BIN_DIR"})
            qunsetenv(name);
        m_tokyo.reset();
        m_berlin.reset();
        m_network.reset();
    }

    void activateShareConnectToTokyoAndDisconnect()
    {
        // The relay wants an invite code: the first attempt without one is refused.
        runTask(m_controller->initialize());
        QCOMPARE(m_controller->errorMessage(),
                 std::optional<QString>(QStringLiteral("An invite code is required to activate this device.")));
        runTask(m_controller->activateWithInvite(QStringLiteral("INVITE-42")));
        QCOMPARE(m_controller->errorMessage(), std::optional<QString>());
        QVERIFY(!m_controller->consumerToken().isEmpty());

        // Consent on record: the real agent shares, and the relay sees it.
        QVERIFY(m_controller->sharing());
        QVERIFY(m_runtime->contributorRunning());
        QVERIFY(m_controller->communityStatus().sharingActive);
        QVERIFY(m_controller->networkEligibility().has_value() && m_controller->networkEligibility()->eligible);

        // The exits are the agents connected now, not this device's own.
        QStringList places;
        for (const ExitLocation &location : m_controller->locations())
            places.append(location.country + QLatin1Char('/') + location.city);
        places.sort();
        QCOMPARE(places, (QStringList{QStringLiteral("DE/Berlin"), QStringLiteral("JP/Tokyo")}));

        runTask(m_controller->selectLocation(locationKey(QStringLiteral("JP"), QStringLiteral("Tokyo"))));
        runTask(m_controller->toggleConnection());
        QCOMPARE(m_controller->errorMessage(), std::optional<QString>());
        QVERIFY(m_controller->connected());
        // The echo service saw the Tokyo agent's address; the information service knows its network.
        QCOMPARE(m_controller->exitAddress(), QString::fromLatin1(kTokyoExit.address));
        QCOMPARE(m_controller->connectedLocation()->city, QStringLiteral("Tokyo"));
        QVERIFY(waitUntil([&] { return m_controller->connectedNetwork().has_value(); }));
        QCOMPARE(m_controller->connectedNetwork()->city, QStringLiteral("Tokyo"));
        QCOMPARE(m_controller->connectedNetwork()->connectionType, QStringLiteral("Mobile"));
        QCOMPARE(m_notifier->shown, QStringList{QStringLiteral("JP|Tokyo, Japan")});
        QCOMPARE(internetSetting(QStringLiteral("ProxyServer")), QStringLiteral("REG_SZ    127.0.0.1:1081"));

        // Browsing through the local proxy leaves from the Tokyo exit.
        QCOMPARE(fetchThroughLocalProxy("http://localhost:" + QByteArray::number(m_website->port()) + "/"),
                 "seen from " + QByteArray(kTokyoExit.address));

        runTask(m_controller->toggleConnection());
        QCOMPARE(m_controller->errorMessage(), std::optional<QString>());
        QVERIFY(!m_controller->connected());
        QCOMPARE(internetSetting(QStringLiteral("ProxyServer")), QStringLiteral("REG_SZ    corp-proxy:8080"));
        QCOMPARE(fetchThroughLocalProxy("http://localhost/"), QByteArray("<no local proxy>"));
        // Sharing goes on after the disconnect.
        QVERIFY(m_runtime->contributorRunning());
    }
};

QTEST_GUILESS_MAIN(LocalRelayEndToEndTest)
#include "test_local_relay_end_to_end.moc"
