#include "controllers/app_controller.h"
#include "core/json.h"
#include "services/credential_store.h"
#include "support/companion_fixtures.h"
#include "support/internet_settings.h"
#include "support/product_services.h"
#include "support/run_task.h"
#include "support/test_files.h"
#include "support/test_http_server.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <memory>
#include <optional>
#include <sys/types.h>

using namespace orvex;
using namespace orvex::test;
using namespace std::chrono_literals;

// The controller over its real services: the relay client and the update
// service against an HTTPS relay with a CA made for this run, the IP
// information lookups against a plain HTTP server, the tunnel runtime with the
// companion stand-ins and the registry stand-in, and the credential and
// preference stores over files in a temporary folder.
namespace {

const QByteArray kConsumerToken = "consumer-e2e-7f3a";
const QByteArray kContributorToken = "contributor-e2e-91bd";
const QByteArray kConsentVersion = "2025-03";
const QByteArray kOwnAddress = "198.51.100.20";
// The local proxy stand-in forwards from this address, so the echo service sees it as the exit.
const QByteArray kExitAddress = "127.0.0.2";
const QString kLocationLabel = QStringLiteral("Berlin, Germany");

ScriptedResponse jsonAnswer(int status, const Json &body)
{
    return ScriptedResponse::json(status, json::dump(body));
}

} // namespace

class ControllerEndToEndTest : public QObject
{
    Q_OBJECT

private:
    TestCertificateAuthority m_ca;
    QString m_relayHost;
    std::unique_ptr<QTemporaryDir> m_dir;

    // What the relay fixture remembers between requests.
    bool m_consentAccepted = false;
    std::unique_ptr<TestHttpServer> m_relay;
    std::unique_ptr<TestHttpServer> m_ipInfo;
    std::unique_ptr<TestHttpServer> m_echo;

    // The services, built in init() as the composition builds them.
    std::unique_ptr<ProductServices> m_services;

    QString path(const QString &relative) const { return m_dir->filePath(relative); }
    QString localFolder() const { return path(QStringLiteral("local")); }
    QString clientRecord() const { return path(QStringLiteral("client.record")); }
    QString agentRecord() const { return path(QStringLiteral("agent.record")); }
    QString consentFile() const
    {
        return path(QStringLiteral("local/OrvexProxy/provisioning/sharing-consent.version"));
    }
    QString backupFile() const { return path(QStringLiteral("local/OrvexProxy/proxy-backup.json")); }
    QString settingsFile() const { return path(QStringLiteral("local/OrvexProxy/settings.json")); }

    QList<RecordedRequest> relayRequests(const QByteArray &method, const QByteArray &pathPrefix) const
    {
        QList<RecordedRequest> found;
        for (const RecordedRequest &request : m_relay->requests())
            if (request.method == method && request.target.startsWith(pathPrefix))
                found.append(request);
        return found;
    }

    // A small relay: one invite-only registration, the community consent,
    // the network verdict, one exit and no update.
    ScriptedResponse relayAnswer(const RecordedRequest &request)
    {
        const QByteArray target = request.target;
        if (request.method == "POST" && target == "/v1/devices/register") {
            const Json body = json::parseObject(request.body);
            if (json::text(body, "invite_code").isEmpty())
                return jsonAnswer(403, Json{{"error", "An invite code is required to activate this device."},
                                            {"code", "invite_required"}});
            return jsonAnswer(201, Json{{"consumer_token", kConsumerToken.toStdString()},
                                        {"contributor_token", kContributorToken.toStdString()}});
        }
        if (request.header("authorization") != "Bearer " + kConsumerToken)
            return jsonAnswer(401, Json{{"error", "Unknown device."}, {"code", "unauthorized"}});

        if (request.method == "GET" && target == "/v1/community")
            return jsonAnswer(200, communityStatus());
        if (request.method == "POST" && target == "/v1/community/consent") {
            const Json body = json::parseObject(request.body);
            if (json::text(body, "contributor_token").toUtf8() != kContributorToken
                || json::text(body, "consent_version").toUtf8() != kConsentVersion)
                return jsonAnswer(400, Json{{"error", "Consent does not match."}});
            m_consentAccepted = true;
            return jsonAnswer(200, communityStatus());
        }
        if (request.method == "POST" && target == "/v1/network/report") {
            const Json body = json::parseObject(request.body);
            const bool residential = json::text(body, "connection_type") == QLatin1String("Residential");
            return jsonAnswer(200, Json{{"eligible", residential},
                                        {"public_ip", json::text(body, "public_ip").toStdString()},
                                        {"connection_type", json::text(body, "connection_type").toStdString()},
                                        {"reason", residential ? "" : "Not a home network."},
                                        {"isp", json::text(body, "isp").toStdString()}});
        }
        if (request.method == "GET" && target == "/v1/exits") {
            const Json exit{{"id", "exit-1"},           {"name", "berlin-1"},
                            {"country", "de"},          {"country_name", "Germany"},
                            {"city", "Berlin"},         {"location_label", kLocationLabel.toStdString()},
                            {"active_sessions", 1.0},   {"bytes_to_internet", 0.0},
                            {"bytes_from_internet", 0.0}, {"geo_verified", true},
                            {"managed", false},         {"max_connections", 8.0}};
            return jsonAnswer(200, Json{{"exits", Json::array({exit})}});
        }
        if (request.method == "GET" && target.startsWith("/v1/app/update?")) {
            ScriptedResponse none;
            none.status = 204;
            return none;
        }
        return jsonAnswer(404, Json{{"error", "Not found."}});
    }

    Json communityStatus() const
    {
        return Json{{"required_consent_version", kConsentVersion.toStdString()},
                    {"consent_accepted", m_consentAccepted},
                    {"sharing_active", m_consentAccepted},
                    {"max_connections", 8}};
    }

    // The own network is residential; the exit's address is a data center's.
    static ScriptedResponse ipInfoAnswer(const RecordedRequest &request)
    {
        const bool exitLookup = request.target.startsWith("/json/" + kExitAddress + "?");
        if (!exitLookup && !request.target.startsWith("/json/?"))
            return jsonAnswer(404, Json{{"status", "fail"}});
        return jsonAnswer(200, Json{{"status", "success"},
                                    {"query", (exitLookup ? kExitAddress : kOwnAddress).toStdString()},
                                    {"isp", exitLookup ? "Exit Hosting" : "Home Fibre"},
                                    {"mobile", false},
                                    {"proxy", false},
                                    {"hosting", exitLookup},
                                    {"country", "Germany"},
                                    {"countryCode", "DE"},
                                    {"city", "Berlin"}});
    }

    static ScriptedResponse echoAnswer(const RecordedRequest &request)
    {
        ScriptedResponse response;
        response.headers = {{"Content-Type", "text/plain"}};
        response.body = request.peerAddress.toString().toUtf8() + "\n";
        return response;
    }

    void plantUserProxy()
    {
        setInternetSetting(QStringLiteral("ProxyEnable"), QStringLiteral("REG_DWORD"), QStringLiteral("0"));
        setInternetSetting(QStringLiteral("ProxyServer"), QStringLiteral("REG_SZ"), QStringLiteral("corp-proxy:8080"));
        setInternetSetting(QStringLiteral("AutoConfigURL"), QStringLiteral("REG_SZ"), QStringLiteral("http://wpad/proxy.pac"));
    }

    void verifyUserProxy()
    {
        QCOMPARE(internetSetting(QStringLiteral("ProxyEnable")), QStringLiteral("REG_DWORD    0x0"));
        QCOMPARE(internetSetting(QStringLiteral("ProxyServer")), QStringLiteral("REG_SZ    corp-proxy:8080"));
        QCOMPARE(internetSetting(QStringLiteral("AutoConfigURL")), QStringLiteral("REG_SZ    http://wpad/proxy.pac"));
        QVERIFY(!QFile::exists(backupFile()));
    }

    void verifySwitched()
    {
        QCOMPARE(internetSetting(QStringLiteral("ProxyEnable")), QStringLiteral("REG_DWORD    0x1"));
        QCOMPARE(internetSetting(QStringLiteral("ProxyServer")),
                 QStringLiteral("REG_SZ    127.0.0.1:%1").arg(m_services->localProxy.http));
        QCOMPARE(internetSetting(QStringLiteral("AutoConfigURL")), QString());
    }

    AppPreferences storedPreferences() const
    {
        return AppPreferences::fromJson(json::parseObject(readBytes(settingsFile())));
    }

    qint64 recordedClientPid() const
    {
        const std::optional<FixtureRecord> record = FixtureRecord::read(clientRecord());
        return record ? record->value(QStringLiteral("pid")).toLongLong() : 0;
    }

    // Start-up (the installer accepted the terms) tries to register without a
    // code, which this relay refuses; the user then enters an invite code. Ends
    // with the device registered and, when the installer left the relay's
    // consent version, sharing.
    void activate()
    {
        runTask(m_services->controller->initialize());
        QVERIFY(m_services->controller->initialized());
        QVERIFY(!m_services->controller->needsTerms());
        QCOMPARE(m_services->controller->errorMessage(), std::optional<QString>(QStringLiteral(
                                                   "An invite code is required to activate this device.")));
        QVERIFY(m_services->controller->consumerToken().isEmpty());
        QVERIFY(!m_services->controller->activating());

        runTask(m_services->controller->activateWithInvite(QStringLiteral("  INVITE-42 \n")));
        QCOMPARE(m_services->controller->consumerToken(), QString::fromLatin1(kConsumerToken));
        QCOMPARE(m_services->controller->contributorToken(), QString::fromLatin1(kContributorToken));
    }

    void connectNow()
    {
        runTask(m_services->controller->toggleConnection());
        QCOMPARE(m_services->controller->errorMessage(), std::optional<QString>());
        QVERIFY(m_services->controller->connected());
    }

private slots:
    void initTestCase()
    {
        // Only stand-ins of this run carry this relay on their command lines.
        m_relayHost = QStringLiteral("relay-e2e-%1.test.invalid").arg(QCoreApplication::applicationPid());
    }

    void init()
    {
        m_dir = std::make_unique<QTemporaryDir>();
        QVERIFY(m_dir->isValid());
        m_consentAccepted = false;
        qputenv("ORVEX_CLIENT_FIXTURE_RECORD", clientRecord().toLocal8Bit());
        qputenv("ORVEX_AGENT_FIXTURE_RECORD", agentRecord().toLocal8Bit());
        qputenv("ORVEX_CLIENT_FIXTURE_OUTBOUND", kExitAddress);

        m_relay = std::make_unique<TestHttpServer>(m_ca.issueServerIdentity());
        m_relay->setHandler([this](const RecordedRequest &request) { return relayAnswer(request); });
        m_ipInfo = std::make_unique<TestHttpServer>();
        m_ipInfo->setHandler(&ControllerEndToEndTest::ipInfoAnswer);
        m_echo = std::make_unique<TestHttpServer>(m_ca.issueServerIdentity());
        m_echo->setHandler(&ControllerEndToEndTest::echoAnswer);

        ServiceAddresses addresses;
        addresses.relayApiBaseUrl = m_relay->baseUrl();
        addresses.ipInfoBaseUrl = m_ipInfo->baseUrl();
        addresses.addressEchoUrl = QUrl(m_echo->baseUrl());
        addresses.relayHost = m_relayHost;
        addresses.clientRelayPort = 59443;
        addresses.contributorPort = 59444;
        addresses.companionFolder = companionFixtureFolder();
        m_services = std::make_unique<ProductServices>(m_dir->path(), m_ca.caPem(), addresses,
                                                       QStringLiteral("e2e-desktop"), 11u);
        plantUserProxy();
    }

    void cleanup()
    {
        m_services.reset();
        m_echo.reset();
        m_ipInfo.reset();
        m_relay.reset();
        for (const char *name : {"ORVEX_CLIENT_FIXTURE_RECORD", "ORVEX_AGENT_FIXTURE_RECORD",
                                 "ORVEX_CLIENT_FIXTURE_OUTBOUND"})
            qunsetenv(name);
        m_dir.reset();
    }

    // --- Activation and the installer's consent --------------------------------

    void activationAppliesOnlyTheRelaysConsentVersion_data()
    {
        QTest::addColumn<QByteArray>("consentFileContent");   // "<none>": no file
        QTest::addColumn<bool>("consentSent");
        QTest::newRow("installer left the relay's version") << QByteArray(kConsentVersion + "\r\n") << true;
        QTest::newRow("installer left an older version") << QByteArray("2024-11") << false;
        QTest::newRow("no consent file") << QByteArray("<none>") << false;
    }

    void activationAppliesOnlyTheRelaysConsentVersion()
    {
        QFETCH(QByteArray, consentFileContent);
        QFETCH(bool, consentSent);
        if (consentFileContent != "<none>")
            writeBytes(consentFile(), consentFileContent);

        activate();
        if (QTest::currentTestFailed())
            return;

        // One refused registration without a code, then one with the trimmed code and the device's name.
        const QList<RecordedRequest> registrations = relayRequests("POST", "/v1/devices/register");
        QCOMPARE(registrations.size(), 2);
        const Json accepted = json::parseObject(registrations.at(1).body);
        QCOMPARE(json::text(accepted, "invite_code"), QStringLiteral("INVITE-42"));
        QCOMPARE(json::text(accepted, "device_name"), QStringLiteral("e2e-desktop"));
        QVERIFY(!registrations.at(1).hasHeader("authorization"));

        // The tokens outlive the process: a store opened afresh over the same files reads them.
        {
            const auto reopened = m_services->openProtectedStore();
            SecureCredentialStore store(*reopened, localFolder());
            QCOMPARE(runTask(store.readConsumerToken()), std::optional<QString>(QString::fromLatin1(kConsumerToken)));
            QCOMPARE(runTask(store.readContributorToken()),
                     std::optional<QString>(QString::fromLatin1(kContributorToken)));
        }
        QVERIFY(!readBytes(m_services->protectedStore->dataFile()).contains(kConsumerToken));

        const QList<RecordedRequest> consents = relayRequests("POST", "/v1/community/consent");
        QCOMPARE(consents.size(), consentSent ? 1 : 0);
        QCOMPARE(m_services->controller->communityStatus().consentAccepted, consentSent);
        QVERIFY(m_services->controller->networkEligibility().has_value());
        QVERIFY(m_services->controller->networkEligibility()->eligible);
        QCOMPARE(m_services->controller->exits().size(), 1);

        // Sharing starts by itself once consent is on record, and only then.
        QCOMPARE(m_services->controller->sharing(), consentSent);
        QCOMPARE(m_services->controller->available(), consentSent);
        const std::optional<FixtureRecord> agent = FixtureRecord::read(agentRecord());
        QCOMPARE(agent.has_value(), consentSent);
        if (consentSent) {
            QCOMPARE(agent->value(QStringLiteral("token")), QString::fromLatin1(kContributorToken));
            QCOMPARE(agent->values(QStringLiteral("arg")).value(0),
                     QStringLiteral("-server=") + m_relayHost + QStringLiteral(":59444"));
            QVERIFY(processAlive(agent->value(QStringLiteral("pid")).toLongLong()));
            // The token travels only through the environment.
            QVERIFY(!agent->values(QStringLiteral("arg")).join(QLatin1Char(' ')).contains(kContributorToken));
            QVERIFY(m_services->controller->communityStatus().sharingActive);
        }
        QCOMPARE(m_services->controller->errorMessage(), std::optional<QString>());
        // Nothing connected the user's proxy on the way.
        verifyUserProxy();
    }

    // --- Connecting and disconnecting ---------------------------------------------

    void connectAndDisconnectSwitchTheUserProxy()
    {
        writeBytes(consentFile(), kConsentVersion);
        activate();
        if (QTest::currentTestFailed())
            return;
        QVERIFY(m_services->controller->sharing());
        QVERIFY(!m_services->controller->connected());

        connectNow();
        if (QTest::currentTestFailed())
            return;
        const std::optional<FixtureRecord> client = FixtureRecord::read(clientRecord());
        QVERIFY(client.has_value());
        QCOMPARE(client->value(QStringLiteral("token")), QString::fromLatin1(kConsumerToken));
        QVERIFY(client->values(QStringLiteral("arg")).contains(QStringLiteral("-country=DE")));
        QVERIFY(client->values(QStringLiteral("arg")).contains(QStringLiteral("-city=Berlin")));
        verifySwitched();
        QVERIFY(QFile::exists(backupFile()));
        // The address the echo service saw through the local proxy.
        QCOMPARE(m_services->controller->exitAddress(), QString::fromLatin1(kExitAddress));
        QCOMPARE(m_services->controller->connectedAt(), std::optional<QDateTime>(m_services->clock.now()));
        QCOMPARE(m_services->controller->connectedLocation()->label, kLocationLabel);
        QCOMPARE(m_echo->requests().size(), 1);
        QCOMPARE(m_services->notifier.shown, QStringList{QStringLiteral("DE|") + kLocationLabel});
        // The exit's own network is looked up without waiting.
        QVERIFY(waitUntil([&] { return m_services->controller->connectedNetwork().has_value(); }));
        QCOMPARE(m_services->controller->connectedNetwork()->isp, QStringLiteral("Exit Hosting"));

        QCOMPARE(storedPreferences().resumeConnection, true);
        QCOMPARE(storedPreferences().selectedLocationKey, kRandomLocationKey);

        const qint64 pid = recordedClientPid();
        runTask(m_services->controller->toggleConnection());
        QCOMPARE(m_services->controller->errorMessage(), std::optional<QString>());
        QVERIFY(!m_services->controller->connected());
        QVERIFY(m_services->controller->exitAddress().isEmpty());
        QVERIFY(!m_services->controller->connectedAt().has_value());
        QVERIFY(!processAlive(pid));
        verifyUserProxy();
        QCOMPARE(storedPreferences().resumeConnection, false);
        // Disconnecting leaves sharing running.
        QVERIFY(m_services->controller->sharing());
    }

    // --- A local proxy that ends on its own -----------------------------------------

    void droppedConnectionIsRecoveredOncePerInterval()
    {
        writeBytes(consentFile(), kConsentVersion);
        activate();
        if (QTest::currentTestFailed())
            return;
        connectNow();
        if (QTest::currentTestFailed())
            return;

        // What the user's proxy looked like when the controller learned of the drop.
        struct Snapshot
        {
            QString enable;
            QString server;
        };
        std::optional<Snapshot> atDrop;
        bool wasConnected = true;
        QMetaObject::Connection watcher =
            QObject::connect(m_services->controller.get(), &AppController::changed, this, [&] {
                const bool dropped = !m_services->controller->connectedAt().has_value();
                if (wasConnected && dropped && !atDrop)
                    atDrop = Snapshot{internetSetting(QStringLiteral("ProxyEnable")),
                                      internetSetting(QStringLiteral("ProxyServer"))};
                wasConnected = !dropped;
            });

        // First drop: the resume flag is on, so the controller connects again.
        const qint64 first = recordedClientPid();
        QVERIFY(QFile::remove(clientRecord()));
        QCOMPARE(::kill(static_cast<pid_t>(first), SIGKILL), 0);
        QVERIFY(waitUntil([&] { return atDrop.has_value(); }));
        QCOMPARE(atDrop->enable, QStringLiteral("REG_DWORD    0x0"));
        QCOMPARE(atDrop->server, QStringLiteral("REG_SZ    corp-proxy:8080"));
        QVERIFY(waitUntil([&] { return m_services->controller->connected() && !m_services->controller->busy(); }));
        const qint64 second = recordedClientPid();
        QVERIFY(second != 0 && second != first);
        QCOMPARE(m_services->controller->exitAddress(), QString::fromLatin1(kExitAddress));
        QCOMPARE(m_services->controller->lastRecoveryAt(), std::optional<QDateTime>(m_services->clock.now()));
        verifySwitched();
        QVERIFY(storedPreferences().resumeConnection);

        // Second drop within the interval: restored, but not connected again.
        const QDateTime recoveredAt = m_services->clock.now();
        m_services->clock.advance(10s);
        atDrop.reset();
        QVERIFY(QFile::remove(clientRecord()));
        QCOMPARE(::kill(static_cast<pid_t>(second), SIGKILL), 0);
        QVERIFY(waitUntil([&] { return atDrop.has_value(); }));
        QCOMPARE(m_services->controller->lastRecoveryAt(), std::optional<QDateTime>(recoveredAt));
        QVERIFY(!m_services->controller->connected());
        QVERIFY(!m_services->controller->connectedAt().has_value());
        QVERIFY(m_services->controller->exitAddress().isEmpty());
        verifyUserProxy();
        QVERIFY(!FixtureRecord::read(clientRecord()).has_value());
        // The user's wish to be connected stands.
        QVERIFY(storedPreferences().resumeConnection);

        // Once the interval has passed, a drop is recovered again.
        m_services->clock.advance(20s);
        connectNow();
        if (QTest::currentTestFailed())
            return;
        const qint64 third = recordedClientPid();
        atDrop.reset();
        QVERIFY(QFile::remove(clientRecord()));
        QCOMPARE(::kill(static_cast<pid_t>(third), SIGKILL), 0);
        QVERIFY(waitUntil([&] { return atDrop.has_value(); }));
        QVERIFY(waitUntil([&] { return m_services->controller->connected() && !m_services->controller->busy(); }));
        QCOMPARE(m_services->controller->lastRecoveryAt(), std::optional<QDateTime>(m_services->clock.now()));
        verifySwitched();
        QObject::disconnect(watcher);
    }
};

QTEST_GUILESS_MAIN(ControllerEndToEndTest)
#include "test_controller_end_to_end.moc"
