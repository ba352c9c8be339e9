#include "controllers/app_controller.h"
#include "core/asset_bundle.h"
#include "core/errors.h"
#include "core/json.h"
#include "net/http_client.h"
#include "platform/data_protector.h"
#include "platform/protected_store.h"
#include "platform/registry_tool.h"
#include "services/app_preferences.h"
#include "services/app_update_service.h"
#include "services/credential_store.h"
#include "services/exit_api.h"
#include "services/system_proxy.h"
#include "services/tunnel_runtime.h"
#include "support/companion_fixtures.h"
#include "support/controller_stand_ins.h"
#include "support/internet_settings.h"
#include "support/manual_clock.h"
#include "support/run_task.h"
#include "support/test_assets.h"
#include "support/test_files.h"
#include "support/test_http_server.h"

#include <QDir>
#include <QFile>
#include <QLockFile>
#include <QProcess>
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

// The relay hands out both tokens at registration. It then expects the consumer token as the
// bearer on every later request and the contributor token in the consent body.
const QByteArray kConsumerToken = "consumer-e2e-7f3a";
const QByteArray kContributorToken = "contributor-e2e-91bd";
// The only consent version the relay accepts. A consent file holding it, even with a trailing line
// break as in the first data row, leads activation to send consent.
const QByteArray kConsentVersion = "2025-03";
// The IP lookup reports this as the own network's address when the query names no address, and the
// relay echoes it back in its network verdict.
const QByteArray kOwnAddress = "198.51.100.20";
// The local proxy stand-in forwards from this address, so the echo service sees it as the exit.
const QByteArray kExitAddress = "127.0.0.2";
// The exit list carries this label. Connection tests expect it in the notifier entry and in the
// connected location.
const QString kLocationLabel = QStringLiteral("Berlin, Germany");

// Serializes the body and pairs it with the status, so each handler route can answer in one
// expression.
ScriptedResponse jsonAnswer(int status, const Json &body)
{
    return ScriptedResponse::json(status, json::dump(body));
}

} // namespace

// QtTest runs init() before each test slot and cleanup() after it. Every test therefore starts
// with an unregistered device, no consent, empty stores and the planted user proxy.
class ControllerEndToEndTest : public QObject
{
    Q_OBJECT

private:
    // Signs the relay's and the echo server's identities. Its PEM reaches the asset bundle, the
    // runtime's extra echo roots and the companions' certs folder, so every HTTPS client of this
    // run accepts both servers.
    TestCertificateAuthority m_ca;
    // Held from initTestCase onward so that another build binding the same fixed local proxy ports
    // cannot run at the same time.
    std::unique_ptr<QLockFile> m_portsLock;
    // init() changes into the temporary work folder; cleanup() returns here so the folder can be
    // removed.
    QString m_previousFolder;
    QString m_relayHost;
    // Recreated for every test, and every path helper resolves under it, so nothing one test
    // writes reaches the next.
    std::unique_ptr<QTemporaryDir> m_dir;

    // What the relay fixture remembers between requests.
    bool m_consentAccepted = false;
    // HTTPS, answered by relayAnswer, which needs this object for consent state.
    std::unique_ptr<TestHttpServer> m_relay;
    // Plain HTTP, queried by the exit API for own and exit network details.
    std::unique_ptr<TestHttpServer> m_ipInfo;
    // HTTPS, used by the runtime to learn which address traffic leaves through.
    std::unique_ptr<TestHttpServer> m_echo;

    // The services, built in init() in the order the composition builds them.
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

    // The local folder is also exported as LOCALAPPDATA, so the stores and the proxy backup land
    // under it.
    QString path(const QString &relative) const { return m_dir->filePath(relative); }
    QString localFolder() const { return path(QStringLiteral("local")); }
    QString clientRecord() const { return path(QStringLiteral("client.record")); }
    QString agentRecord() const { return path(QStringLiteral("agent.record")); }
    QString consentFile() const
    {
        // The installer's record of the accepted consent version, read during activation.
        return path(QStringLiteral("local/OrvexProxy/provisioning/sharing-consent.version"));
    }
    // Exists while the runtime holds the user's proxy in reserve; verifyUserProxy requires it to
    // be gone once the proxy is restored.
    QString backupFile() const { return path(QStringLiteral("local/OrvexProxy/proxy-backup.json")); }
    QString settingsFile() const { return path(QStringLiteral("local/OrvexProxy/settings.json")); }

    // Keeps the server's arrival order and matches the method exactly and the target by prefix, so
    // index 1 of the registrations is the second attempt.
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
        // Registration is handled before the bearer check because a new device has no token yet;
        // every later route answers 401 without the consumer token.
        const QByteArray target = request.target;
        if (request.method == "POST" && target == "/v1/devices/register") {
            const Json body = json::parseObject(request.body);
            // A missing or empty code yields 403. The controller shows the error text word for
            // word, as activate() checks.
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
            // Consent is recorded only when both the contributor token and the version match
            // exactly, and the flag then changes every later community status.
            if (json::text(body, "contributor_token").toUtf8() != kContributorToken
                || json::text(body, "consent_version").toUtf8() != kConsentVersion)
                return jsonAnswer(400, Json{{"error", "Consent does not match."}});
            m_consentAccepted = true;
            return jsonAnswer(200, communityStatus());
        }
        if (request.method == "POST" && target == "/v1/network/report") {
            const Json body = json::parseObject(request.body);
            // Eligibility rests only on the reported connection type; the other fields echo what
            // the client sent, so a residential own network yields an eligible verdict.
            const bool residential = json::text(body, "connection_type") == QLatin1String("Residential");
            return jsonAnswer(200, Json{{"eligible", residential},
                                        {"public_ip", json::text(body, "public_ip").toStdString()},
                                        {"connection_type", json::text(body, "connection_type").toStdString()},
                                        {"reason", residential ? "" : "Not a home network."},
                                        {"isp", json::text(body, "isp").toStdString()}});
        }
        if (request.method == "GET" && target == "/v1/exits") {
            // A single unmanaged exit whose country, city and label the connection tests look for
            // on the client's command line and in the controller.
            const Json exit{{"id", "exit-1"},           {"name", "berlin-1"},
                            {"country", "de"},          {"country_name", "Germany"},
                            {"city", "Berlin"},         {"location_label", kLocationLabel.toStdString()},
                            {"active_sessions", 1.0},   {"bytes_to_internet", 0.0},
                            {"bytes_from_internet", 0.0}, {"geo_verified", true},
                            {"managed", false},         {"max_connections", 8.0}};
            return jsonAnswer(200, Json{{"exits", Json::array({exit})}});
        }
        // Any update query gets status 204 with no body.
        if (request.method == "GET" && target.startsWith("/v1/app/update?")) {
            ScriptedResponse none;
            none.status = 204;
            return none;
        }
        return jsonAnswer(404, Json{{"error", "Not found."}});
    }

    // sharing_active mirrors consent_accepted, so both read false until a matching consent arrives
    // and true afterwards.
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
        // Two request forms are answered: "/json/" followed by the exit address for the exit, and
        // "/json/?" for the caller's own address; anything else gets 404. The flag picks the query
        // address, the ISP and hosting, so the own network looks like home fibre and the exit
        // looks hosted.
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

    // Each call opens a new store over the same data and key files under "roaming", which lets the
    // activation test read the tokens back through a store of its own.
    std::unique_ptr<platform::FileProtectedStore> openProtectedStore() const
    {
        const auto files = SecureCredentialStore::storageFiles(path(QStringLiteral("roaming")));
        return std::make_unique<platform::FileProtectedStore>(files.dataFile,
                                                              platform::createUserDataProtector(files.keyFile));
    }

    // The echo URL and CA roots let the runtime reach the HTTPS echo. The short durations keep a
    // failing start, stop or check within a few seconds.
    TunnelRuntimeSettings runtimeSettings() const
    {
        TunnelRuntimeSettings settings;
        settings.relayHost = m_relayHost;
        settings.addressEchoUrl = QUrl(m_echo->baseUrl());
        settings.extraEchoRoots = HttpClient::certificatesFromPem(m_ca.caPem());
        settings.durations.portReleaseWait = 1s;
        settings.durations.clientReadyLimit = 5s;
        settings.durations.terminateWait = 300ms;
        settings.durations.killWait = 2s;
        settings.durations.contributorReadyLimit = 5s;
        settings.durations.exitCheckConnectTimeout = 2s;
        settings.durations.exitCheckHeadTimeout = 2s;
        return settings;
    }

    // A disabled proxy with a server and an auto config URL. Tests expect exactly these three
    // values back after a disconnect or a drop.
    void plantUserProxy()
    {
        setInternetSetting(QStringLiteral("ProxyEnable"), QStringLiteral("REG_DWORD"), QStringLiteral("0"));
        setInternetSetting(QStringLiteral("ProxyServer"), QStringLiteral("REG_SZ"), QStringLiteral("corp-proxy:8080"));
        setInternetSetting(QStringLiteral("AutoConfigURL"), QStringLiteral("REG_SZ"), QStringLiteral("http://wpad/proxy.pac"));
    }

    // The expected strings are the value type followed by the value, as internetSetting returns
    // them.
    void verifyUserProxy()
    {
        QCOMPARE(internetSetting(QStringLiteral("ProxyEnable")), QStringLiteral("REG_DWORD    0x0"));
        QCOMPARE(internetSetting(QStringLiteral("ProxyServer")), QStringLiteral("REG_SZ    corp-proxy:8080"));
        QCOMPARE(internetSetting(QStringLiteral("AutoConfigURL")), QStringLiteral("REG_SZ    http://wpad/proxy.pac"));
        QVERIFY(!QFile::exists(backupFile()));
    }

    // An empty string for AutoConfigURL shows that the switch cleared it while enabling the
    // loopback proxy.
    void verifySwitched()
    {
        QCOMPARE(internetSetting(QStringLiteral("ProxyEnable")), QStringLiteral("REG_DWORD    0x1"));
        QCOMPARE(internetSetting(QStringLiteral("ProxyServer")), QStringLiteral("REG_SZ    127.0.0.1:1081"));
        QCOMPARE(internetSetting(QStringLiteral("AutoConfigURL")), QString());
    }

    // Reads the settings file straight from disk, so it checks what the preference store wrote
    // rather than anything held in memory.
    AppPreferences storedPreferences() const
    {
        return AppPreferences::fromJson(json::parseObject(readBytes(settingsFile())));
    }

    // Returns 0 when the record is missing, as happens after a test deletes it and no new client
    // has started.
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
        // The start-up registration carries no code and is refused, so the controller is
        // initialized and past the terms but holds no token.
        runTask(m_controller->initialize());
        QVERIFY(m_controller->initialized());
        QVERIFY(!m_controller->needsTerms());
        QCOMPARE(m_controller->errorMessage(), std::optional<QString>(QStringLiteral(
                                                   "An invite code is required to activate this device.")));
        QVERIFY(m_controller->consumerToken().isEmpty());
        QVERIFY(!m_controller->activating());

        // The surrounding whitespace is deliberate; the activation test checks that the relay
        // received the trimmed code.
        runTask(m_controller->activateWithInvite(QStringLiteral("  INVITE-42 \n")));
        QCOMPARE(m_controller->consumerToken(), QString::fromLatin1(kConsumerToken));
        QCOMPARE(m_controller->contributorToken(), QString::fromLatin1(kContributorToken));
    }

    void connectNow()
    {
        // Connects when disconnected and disconnects when connected; the same call ends the
        // connection in connectAndDisconnectSwitchTheUserProxy.
        runTask(m_controller->toggleConnection());
        QCOMPARE(m_controller->errorMessage(), std::optional<QString>());
        QVERIFY(m_controller->connected());
    }

private slots:
    void initTestCase()
    {
        // Builds in other folders of this machine bind the same fixed ports.
        m_portsLock = lockLocalProxyPorts();
        // Without the lock, ports bound by another build would make the results meaningless.
        QVERIFY(m_portsLock);
        m_previousFolder = QDir::currentPath();
        // Only stand-ins of this run carry this relay on their command lines.
        m_relayHost = QStringLiteral("relay-e2e-%1.test.invalid").arg(QCoreApplication::applicationPid());
    }

    void init()
    {
        // A fresh folder per test; every path helper and environment variable below points into
        // it.
        m_dir = std::make_unique<QTemporaryDir>();
        QVERIFY(m_dir->isValid());
        // The relay server is rebuilt per test but this flag lives on the test object, so it must
        // be cleared here.
        m_consentAccepted = false;
        qputenv("ORVEXPROXY_REGISTRY_FILE", path(QStringLiteral("registry.json")).toLocal8Bit());
        qputenv("LOCALAPPDATA", localFolder().toLocal8Bit());
        qputenv("ORVEXPROXY_BIN_DIR", companionFixtureFolder().toLocal8Bit());
        qputenv("ORVEX_CLIENT_FIXTURE_RECORD", clientRecord().toLocal8Bit());
        qputenv("ORVEX_AGENT_FIXTURE_RECORD", agentRecord().toLocal8Bit());
        qputenv("ORVEX_CLIENT_FIXTURE_OUTBOUND", kExitAddress);
        // The companions find the relay's CA in certs/ beside the working folder.
        writeBytes(path(QStringLiteral("work/certs/ca.pem")), m_ca.caPem());
        // Must follow the CA write, because the companions look for certs/ beside the working
        // folder.
        QVERIFY(QDir::setCurrent(path(QStringLiteral("work"))));

        // The relay and the echo use identities from the run's CA, while the IP lookup server is
        // plain HTTP.
        m_relay = std::make_unique<TestHttpServer>(m_ca.issueServerIdentity());
        m_relay->setHandler([this](const RecordedRequest &request) { return relayAnswer(request); });
        m_ipInfo = std::make_unique<TestHttpServer>();
        m_ipInfo->setHandler(&ControllerEndToEndTest::ipInfoAnswer);
        m_echo = std::make_unique<TestHttpServer>(m_ca.issueServerIdentity());
        m_echo->setHandler(&ControllerEndToEndTest::echoAnswer);

        // Short timeouts so that an unanswered relay or lookup fails the test quickly.
        ExitApiDurations apiDurations;
        apiDurations.connectTimeout = 2s;
        apiDurations.headTimeout = 2s;
        apiDurations.idleTimeout = 5s;
        UpdateServiceDurations updateDurations;
        updateDurations.checkConnectTimeout = 2s;
        updateDurations.checkHeadTimeout = 2s;

        // Each later service holds references to those built before it, and the controller to all
        // of them, so cleanup() destroys them in reverse order.
        m_assets = std::make_unique<TestAssetBundle>(m_ca.caPem());
        m_clock = std::make_unique<ManualClock>();
        m_protectedStore = openProtectedStore();
        m_credentials = std::make_unique<SecureCredentialStore>(*m_protectedStore, localFolder());
        m_preferences = std::make_unique<FileAppPreferenceStore>(localFolder());
        m_api = std::make_unique<OrvexExitApi>(m_relay->baseUrl(), *m_assets, fixedAppVersion, fixedMachineId,
                                               *m_clock, m_ipInfo->baseUrl(), apiDurations);
        m_updates = std::make_unique<RelayAppUpdateService>(m_relay->baseUrl(), *m_assets, installedAppVersion,
                                                            updateDurations);
        // The proxy switch keeps its backup under the local folder, which is where backupFile()
        // looks.
        m_runtime = std::make_unique<ProcessTunnelRuntime>(registryProxySwitch(localFolder()), runtimeSettings());
        m_notifier = std::make_unique<RecordingNotifier>();
        m_controller = std::make_unique<AppController>(AppControllerServices{
            *m_api, *m_credentials, *m_notifier, *m_preferences, *m_runtime, *m_updates, *m_clock,
            QStringLiteral("e2e-desktop"), steadyNetworkSignature, 11u});
        // Planted after construction so that each test begins from the same user proxy.
        plantUserProxy();
    }

    void cleanup()
    {
        // The controller goes first, then the runtime and the API, each awaited so that child
        // processes and connections end before destruction.
        if (m_controller)
            runTask(m_controller->dispose());
        if (m_runtime)
            runTask(m_runtime->dispose());
        if (m_api)
            runTask(m_api->close());
        // Detached steps of the controller finish before anything goes away.
        drainEvents(50ms);
        // Reverse of the construction order in init(), so nothing outlives what it refers to.
        m_controller.reset();
        m_notifier.reset();
        m_runtime.reset();
        m_updates.reset();
        m_api.reset();
        m_preferences.reset();
        m_credentials.reset();
        m_protectedStore.reset();
        m_clock.reset();
        m_assets.reset();
        m_echo.reset();
        m_ipInfo.reset();
        m_relay.reset();
        // Leaves the work folder before the temporary folder that contains it is removed.
        QDir::setCurrent(m_previousFolder);
        // Clears every variable init() set, so nothing points into the deleted folder.
        for (const char *name : {"ORVEXPROXY_REGISTRY_FILE", "LOCALAPPDATA", "ORVEXPROXY_BIN_DIR",
                                 "ORVEX_CLIENT_FIXTURE_RECORD", "ORVEX_AGENT_FIXTURE_RECORD",
                                 "ORVEX_CLIENT_FIXTURE_OUTBOUND"})
            qunsetenv(name);
        // Removed last because the stores, records and registry file all live inside it.
        m_dir.reset();
    }

    // --- Activation and the installer's consent --------------------------------

    void activationAppliesOnlyTheRelaysConsentVersion_data()
    {
        QTest::addColumn<QByteArray>("consentFileContent");   // "<none>": no file
        QTest::addColumn<bool>("consentSent");
        // Only an exact match with the relay's version counts; the trailing CRLF must not prevent
        // it, while an older version must.
        QTest::newRow("installer left the relay's version") << QByteArray(kConsentVersion + "\r\n") << true;
        QTest::newRow("installer left an older version") << QByteArray("2024-11") << false;
        QTest::newRow("no consent file") << QByteArray("<none>") << false;
    }

    void activationAppliesOnlyTheRelaysConsentVersion()
    {
        QFETCH(QByteArray, consentFileContent);
        QFETCH(bool, consentSent);
        // Written before activation, because activation reads it.
        if (consentFileContent != "<none>")
            writeBytes(consentFile(), consentFileContent);

        activate();
        // activate()'s QVERIFY returns only from activate, so this check stops the test as well.
        if (QTest::currentTestFailed())
            return;

        // One refused registration without a code, then one with the trimmed code and the device's name.
        const QList<RecordedRequest> registrations = relayRequests("POST", "/v1/devices/register");
        // Exactly two: the refused start-up attempt and the accepted invite.
        QCOMPARE(registrations.size(), 2);
        const Json accepted = json::parseObject(registrations.at(1).body);
        QCOMPARE(json::text(accepted, "invite_code"), QStringLiteral("INVITE-42"));
        QCOMPARE(json::text(accepted, "device_name"), QStringLiteral("e2e-desktop"));
        // Registration is the one request sent before any token exists.
        QVERIFY(!registrations.at(1).hasHeader("authorization"));

        // The tokens outlive the process: a store opened afresh over the same files reads them.
        {
            // A second store over the same files shows the tokens were written to disk and not
            // only kept in memory.
            const auto reopened = openProtectedStore();
            SecureCredentialStore store(*reopened, localFolder());
            QCOMPARE(runTask(store.readConsumerToken()), std::optional<QString>(QString::fromLatin1(kConsumerToken)));
            QCOMPARE(runTask(store.readContributorToken()),
                     std::optional<QString>(QString::fromLatin1(kContributorToken)));
        }
        // The raw data file must not contain the consumer token as plain bytes.
        QVERIFY(!readBytes(m_protectedStore->dataFile()).contains(kConsumerToken));

        const QList<RecordedRequest> consents = relayRequests("POST", "/v1/community/consent");
        // One consent request when the versions match and none otherwise.
        QCOMPARE(consents.size(), consentSent ? 1 : 0);
        QCOMPARE(m_controller->communityStatus().consentAccepted, consentSent);
        // The verdict comes from the relay's answer to the residential own network.
        QVERIFY(m_controller->networkEligibility().has_value());
        QVERIFY(m_controller->networkEligibility()->eligible);
        QCOMPARE(m_controller->exits().size(), 1);

        // Sharing starts by itself once consent is on record, and only then.
        QCOMPARE(m_controller->sharing(), consentSent);
        QCOMPARE(m_controller->available(), consentSent);
        // The agent record exists only if the contributor agent was started.
        const std::optional<FixtureRecord> agent = FixtureRecord::read(agentRecord());
        QCOMPARE(agent.has_value(), consentSent);
        if (consentSent) {
            QCOMPARE(agent->value(QStringLiteral("token")), QString::fromLatin1(kContributorToken));
            // The first argument names the run's relay host.
            QCOMPARE(agent->values(QStringLiteral("arg")).value(0),
                     QStringLiteral("-server=") + m_relayHost + QStringLiteral(":59444"));
            // The agent stays running after activation returns.
            QVERIFY(processAlive(agent->value(QStringLiteral("pid")).toLongLong()));
            // The token travels only through the environment.
            QVERIFY(!agent->values(QStringLiteral("arg")).join(QLatin1Char(' ')).contains(kContributorToken));
            QVERIFY(m_controller->communityStatus().sharingActive);
        }
        QCOMPARE(m_controller->errorMessage(), std::optional<QString>());
        // Nothing connected the user's proxy on the way.
        verifyUserProxy();
    }

    // --- Connecting and disconnecting ---------------------------------------------

    void connectAndDisconnectSwitchTheUserProxy()
    {
        // No line break here; the exact version is enough for consent.
        writeBytes(consentFile(), kConsentVersion);
        activate();
        if (QTest::currentTestFailed())
            return;
        // Sharing already runs before the user connects.
        QVERIFY(m_controller->sharing());
        QVERIFY(!m_controller->connected());

        connectNow();
        if (QTest::currentTestFailed())
            return;
        // The client's record shows it received the consumer token and the exit's country and city
        // as arguments.
        const std::optional<FixtureRecord> client = FixtureRecord::read(clientRecord());
        QVERIFY(client.has_value());
        QCOMPARE(client->value(QStringLiteral("token")), QString::fromLatin1(kConsumerToken));
        QVERIFY(client->values(QStringLiteral("arg")).contains(QStringLiteral("-country=DE")));
        QVERIFY(client->values(QStringLiteral("arg")).contains(QStringLiteral("-city=Berlin")));
        verifySwitched();
        // The backup of the user's proxy exists while connected.
        QVERIFY(QFile::exists(backupFile()));
        // The address the echo service saw through the local proxy.
        QCOMPARE(m_controller->exitAddress(), QString::fromLatin1(kExitAddress));
        // Equals the clock's current time because the manual clock has not moved since connecting.
        QCOMPARE(m_controller->connectedAt(), std::optional<QDateTime>(m_clock->now()));
        QCOMPARE(m_controller->connectedLocation()->label, kLocationLabel);
        // A single echo request: the address check made while connecting.
        QCOMPARE(m_echo->requests().size(), 1);
        // The notifier entry is the country code and the location label joined by "|".
        QCOMPARE(m_notifier->shown, QStringList{QStringLiteral("DE|") + kLocationLabel});
        // The exit's own network is looked up without waiting.
        QVERIFY(waitUntil([&] { return m_controller->connectedNetwork().has_value(); }));
        QCOMPARE(m_controller->connectedNetwork()->isp, QStringLiteral("Exit Hosting"));

        // The resume flag and the random location key are written to disk on connect.
        QCOMPARE(storedPreferences().resumeConnection, true);
        QCOMPARE(storedPreferences().selectedLocationKey, kRandomLocationKey);

        // Read before disconnecting so the test can check afterwards that the process ended.
        const qint64 pid = recordedClientPid();
        runTask(m_controller->toggleConnection());
        QCOMPARE(m_controller->errorMessage(), std::optional<QString>());
        QVERIFY(!m_controller->connected());
        QVERIFY(m_controller->exitAddress().isEmpty());
        QVERIFY(!m_controller->connectedAt().has_value());
        QVERIFY(!processAlive(pid));
        verifyUserProxy();
        // A user disconnect clears the resume flag, unlike a drop.
        QCOMPARE(storedPreferences().resumeConnection, false);
        // Disconnecting leaves sharing running.
        QVERIFY(m_controller->sharing());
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
        // Set once per drop and reset by the test before each kill.
        std::optional<Snapshot> atDrop;
        bool wasConnected = true;
        // The lambda captures the locals by reference and is disconnected at the end of the test.
        QMetaObject::Connection watcher =
            QObject::connect(m_controller.get(), &AppController::changed, this, [&] {
                // A missing connection time marks the drop; only the first change that moves from
                // connected to dropped fills the snapshot.
                const bool dropped = !m_controller->connectedAt().has_value();
                if (wasConnected && dropped && !atDrop)
                    atDrop = Snapshot{internetSetting(QStringLiteral("ProxyEnable")),
                                      internetSetting(QStringLiteral("ProxyServer"))};
                wasConnected = !dropped;
            });

        // First drop: the resume flag is on, so the controller connects again.
        const qint64 first = recordedClientPid();
        // Removing the record first means any record found later belongs to a client started after
        // the kill.
        QVERIFY(QFile::remove(clientRecord()));
        // SIGKILL ends the client without any shutdown of its own, so the controller learns of the
        // drop only from the process ending.
        QCOMPARE(::kill(static_cast<pid_t>(first), SIGKILL), 0);
        QVERIFY(waitUntil([&] { return atDrop.has_value(); }));
        // Restored to the planted values before the reconnect.
        QCOMPARE(atDrop->enable, QStringLiteral("REG_DWORD    0x0"));
        QCOMPARE(atDrop->server, QStringLiteral("REG_SZ    corp-proxy:8080"));
        // Waits for the recovery to finish, not just for the connected flag.
        QVERIFY(waitUntil([&] { return m_controller->connected() && !m_controller->busy(); }));
        const qint64 second = recordedClientPid();
        // A different, nonzero PID shows that a new client was started.
        QVERIFY(second != 0 && second != first);
        QCOMPARE(m_controller->exitAddress(), QString::fromLatin1(kExitAddress));
        // The clock has not moved, so the recovery time equals the current time T.
        QCOMPARE(m_controller->lastRecoveryAt(), std::optional<QDateTime>(m_clock->now()));
        verifySwitched();
        QVERIFY(storedPreferences().resumeConnection);

        // Second drop within the interval: restored, but not connected again.
        const QDateTime recoveredAt = m_clock->now();
        // The second drop falls at T+10s, within the recovery interval.
        m_clock->advance(10s);
        atDrop.reset();
        QVERIFY(QFile::remove(clientRecord()));
        QCOMPARE(::kill(static_cast<pid_t>(second), SIGKILL), 0);
        QVERIFY(waitUntil([&] { return atDrop.has_value(); }));
        // The recovery time stays at T, showing that no new recovery was made.
        QCOMPARE(m_controller->lastRecoveryAt(), std::optional<QDateTime>(recoveredAt));
        QVERIFY(!m_controller->connected());
        QVERIFY(!m_controller->connectedAt().has_value());
        QVERIFY(m_controller->exitAddress().isEmpty());
        verifyUserProxy();
        // No record means no client was started after this drop.
        QVERIFY(!FixtureRecord::read(clientRecord()).has_value());
        // The user's wish to be connected stands.
        QVERIFY(storedPreferences().resumeConnection);

        // Once the interval has passed, a drop is recovered again.
        m_clock->advance(20s);
        // The user reconnects by hand, since the refused recovery left the controller
        // disconnected.
        connectNow();
        if (QTest::currentTestFailed())
            return;
        const qint64 third = recordedClientPid();
        atDrop.reset();
        QVERIFY(QFile::remove(clientRecord()));
        QCOMPARE(::kill(static_cast<pid_t>(third), SIGKILL), 0);
        QVERIFY(waitUntil([&] { return atDrop.has_value(); }));
        QVERIFY(waitUntil([&] { return m_controller->connected() && !m_controller->busy(); }));
        // The new recovery time is T+30s.
        QCOMPARE(m_controller->lastRecoveryAt(), std::optional<QDateTime>(m_clock->now()));
        verifySwitched();
        // Disconnected before the captured locals go out of scope.
        QObject::disconnect(watcher);
    }
};

// A core application without a GUI gives the event loop that the waits and the detached steps
// need.
QTEST_GUILESS_MAIN(ControllerEndToEndTest)
#include "test_controller_end_to_end.moc"
