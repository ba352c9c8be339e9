#include "support/local_relay_network.h"
#include "support/run_task.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QSslSocket>
#include <QTemporaryFile>
#include <QtTest>

#include <sodium.h>

#include <algorithm>
#include <memory>

using namespace orvex::test;
using namespace std::chrono_literals;

// The relay stand-in on its own: the API the desktop app relies on, update
// offers signed with the run's key, and refusals of malformed tunnel input.
namespace {

// One finished API reply. status stays 0 when the reply carries no HTTP status, json is an empty
// object when the body is not a JSON object, and body keeps the raw bytes so downloads can be
// hashed.
struct Answer
{
    int status = 0;
    QJsonObject json;
    QByteArray body;
};

} // namespace

class RelayStandInTest : public QObject
{
    Q_OBJECT

private:
    // The only root that call() and sendRaw() trust. The relay networks are built from it, so
    // their certificates verify only through it.
    TestCertificateAuthority m_ca;
    // The relay shared by most tests. It is created in initTestCase and destroyed in
    // cleanupTestCase.
    std::unique_ptr<LocalRelayNetwork> m_network;
    // Every call() goes through this manager, one request at a time.
    QNetworkAccessManager m_manager;

    // Sends one request to the API of network, or of the shared relay when network is null. It
    // blocks until the reply is finished and returns its status, raw body and parsed JSON.
    Answer call(const QByteArray &method, const QString &target, const QString &token = {},
                const QJsonObject &body = {}, const LocalRelayNetwork *network = nullptr)
    {
        // Only the API port is used here. The client and contributor ports are reached through
        // sendRaw().
        const quint16 port = (network ? network : m_network.get())->relayPorts().api;
        QNetworkRequest request(target.startsWith(QLatin1String("https:"))
                                    ? QUrl(target)
                                    : QUrl(QStringLiteral("https://localhost:%1%2").arg(port).arg(target)));
        // The test CA is added to the default configuration so the relay's certificate verifies.
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.setCaCertificates({m_ca.caCertificate()});
        request.setSslConfiguration(tls);
        // With an empty token no authorization header is sent, which is how unknownTokensGet401
        // tests the missing-token case.
        if (!token.isEmpty())
            request.setRawHeader("authorization", "Bearer " + token.toUtf8());
        request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
        // An empty JSON object means no body at all rather than "{}".
        const QByteArray payload = body.isEmpty() ? QByteArray() : QJsonDocument(body).toJson(QJsonDocument::Compact);
        // The unique_ptr owns the reply and frees it when call() returns.
        std::unique_ptr<QNetworkReply> reply(m_manager.sendCustomRequest(request, method, payload));
        waitUntil([&] { return reply->isFinished(); });
        Answer answer;
        // toInt() yields 0 when the reply has no status attribute.
        answer.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        answer.body = reply->readAll();
        // fromJson(...).object() is empty for a body that is not a JSON object, for example an
        // installer download.
        answer.json = QJsonDocument::fromJson(answer.body).object();
        return answer;
    }

    // Registers a fresh device with the invite code that the registration test accepts. It returns
    // the reply JSON, which holds consumer_token and contributor_token.
    QJsonObject registerDevice()
    {
        return call("POST", QStringLiteral("/v1/devices/register"), {},
                    {{QStringLiteral("invite_code"), QStringLiteral("INVITE-42")},
                     {QStringLiteral("device_name"), QStringLiteral("pc")}})
            .json;
    }

    // What the endpoint answers to one header block sent over TLS, and whether it then closed.
    std::pair<QByteArray, bool> sendRaw(quint16 port, const QByteArray &bytes)
    {
        // A local socket per call, so every sendRaw() gets its own TLS connection.
        QSslSocket socket;
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.setCaCertificates({m_ca.caCertificate()});
        socket.setSslConfiguration(tls);
        socket.connectToHostEncrypted(QStringLiteral("localhost"), port);
        // "<no TLS>" stands in for the answer when the handshake fails within 5 s, so the
        // comparison in the caller fails with readable text.
        if (!waitUntil([&] { return socket.isEncrypted(); }, 5s))
            return {"<no TLS>", false};
        socket.write(bytes);
        QByteArray received;
        // Reads while waiting for the relay to close. closed tells whether that happened within 5
        // s.
        const bool closed = waitUntil(
            [&] {
                received += socket.readAll();
                return socket.state() == QAbstractSocket::UnconnectedState;
            },
            5s);
        // Anything still buffered after the last poll is appended, so the answer is complete.
        return {received + socket.readAll(), closed};
    }

private slots:
    void initTestCase()
    {
        // sodium_init() returns 0 or 1 on success and -1 on failure. The signature check below
        // needs it.
        QVERIFY(sodium_init() >= 0);
        // Built with the test CA, then started with default flags for the tests that share it.
        m_network = std::make_unique<LocalRelayNetwork>(m_ca);
        m_network->startRelay();
    }

    void cleanupTestCase() { m_network.reset(); }

    void registration_data()
    {
        // Each row holds the request's invite code and device name, then the expected HTTP status
        // and error code. An empty code means success.
        QTest::addColumn<QString>("inviteCode");
        QTest::addColumn<QString>("deviceName");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("code");
        QTest::newRow("no invite code") << QString() << "pc" << 403 << "invite_required";
        QTest::newRow("unknown invite code") << "INVITE-0" << "pc" << 403 << "invite_invalid";
        QTest::newRow("banned device") << "INVITE-42" << "banned-pc" << 403 << "device_banned";
        // The blanks around the invite code are accepted, so the relay trims them. A successful
        // reply carries no code.
        QTest::newRow("valid code with blanks") << " INVITE-42 " << "pc" << 201 << QString();
    }

    void registration()
    {
        QFETCH(QString, inviteCode);
        QFETCH(QString, deviceName);
        QFETCH(int, status);
        QFETCH(QString, code);
        const Answer answer = call("POST", QStringLiteral("/v1/devices/register"), {},
                                   {{QStringLiteral("invite_code"), inviteCode},
                                    {QStringLiteral("device_name"), deviceName}});
        QCOMPARE(answer.status, status);
        QCOMPARE(answer.json.value(QStringLiteral("code")).toString(), code);
        // On 201 both tokens are 64 characters long, and the consumer token is accepted by an
        // authenticated endpoint straight away.
        if (status == 201) {
            const QString consumer = answer.json.value(QStringLiteral("consumer_token")).toString();
            QCOMPARE(consumer.size(), 64);
            QCOMPARE(answer.json.value(QStringLiteral("contributor_token")).toString().size(), 64);
            QCOMPARE(call("GET", QStringLiteral("/v1/exits"), consumer).status, 200);
        } else {
            // Every refusal carries a human-readable error besides its code.
            QVERIFY(!answer.json.value(QStringLiteral("error")).toString().isEmpty());
        }
    }

    void unknownTokensGet401_data()
    {
        // Each row is an authenticated endpoint, with its query string where it needs one.
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QString>("path");
        QTest::newRow("exits") << QByteArray("GET") << "/v1/exits";
        QTest::newRow("community") << QByteArray("GET") << "/v1/community";
        QTest::newRow("consent") << QByteArray("POST") << "/v1/community/consent";
        QTest::newRow("network report") << QByteArray("POST") << "/v1/network/report";
        QTest::newRow("update check") << QByteArray("GET") << "/v1/app/update?platform=windows&current_version=1.8.6";
    }

    void unknownTokensGet401()
    {
        QFETCH(QByteArray, method);
        QFETCH(QString, path);
        // A token the relay never issued and no token at all both get 401.
        QCOMPARE(call(method, path, QStringLiteral("not-a-device")).status, 401);
        QCOMPARE(call(method, path).status, 401);
    }

    void consentAndSharingFollowTheDevice()
    {
        const QJsonObject device = registerDevice();
        const QString consumer = device.value(QStringLiteral("consumer_token")).toString();
        const QString contributor = device.value(QStringLiteral("contributor_token")).toString();
        // A new device starts without consent and sees the consent version it must accept.
        Answer community = call("GET", QStringLiteral("/v1/community"), consumer);
        QCOMPARE(community.json.value(QStringLiteral("required_consent_version")).toString(), QStringLiteral("2025-03"));
        QCOMPARE(community.json.value(QStringLiteral("consent_accepted")).toBool(), false);

        // Without consent the relay does not take the device's agent.
        auto early = m_network->startAgent(contributor, QStringLiteral("127.0.0.1"), false, QStringLiteral("443"));
        // The early agent exits on its own after the refusal, and its error output names the
        // missing consent as the reason.
        QVERIFY(early->waitForExit());
        QVERIFY(early->errorOutput().contains(QLatin1String("sharing stopped: the relay refused this device: "
                                                            "community sharing consent is missing")));

        // Posts an acceptance of the given consent version, made by the consumer token on behalf
        // of the device's contributor token.
        const auto consent = [&](const QString &version) {
            return call("POST", QStringLiteral("/v1/community/consent"), consumer,
                        {{QStringLiteral("contributor_token"), contributor},
                         {QStringLiteral("consent_version"), version},
                         {QStringLiteral("accepted"), true}});
        };
        // An outdated consent version is refused with 409.
        QCOMPARE(consent(QStringLiteral("2024-01")).status, 409);
        const Answer accepted = consent(QStringLiteral("2025-03"));
        QCOMPARE(accepted.status, 200);
        QCOMPARE(accepted.json.value(QStringLiteral("consent_accepted")).toBool(), true);
        // Consent alone does not activate sharing. That needs a connected agent.
        QCOMPARE(accepted.json.value(QStringLiteral("sharing_active")).toBool(), false);

        auto agent = m_network->startAgent(contributor, QStringLiteral("127.0.0.1"), false, QStringLiteral("443"));
        // The same agent start that failed before now authenticates.
        QVERIFY(agent->waitForErrorText(QStringLiteral("contributor authenticated; sharing is active")));
        QCOMPARE(call("GET", QStringLiteral("/v1/community"), consumer).json.value(QStringLiteral("sharing_active")).toBool(),
                 true);
        // A device is never offered its own connection as an exit.
        QCOMPARE(call("GET", QStringLiteral("/v1/exits"), consumer).json.value(QStringLiteral("exits")).toArray().size(), 0);
        agent->terminate();
        // Polls the API until the relay notices that the agent is gone and reports sharing as
        // inactive.
        QVERIFY(waitUntil([&] {
            return !call("GET", QStringLiteral("/v1/community"), consumer).json.value(QStringLiteral("sharing_active")).toBool();
        }));
    }

    void theRelaysVerdictOnANetwork_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("reportedType");
        QTest::addColumn<bool>("eligible");
        QTest::addColumn<QString>("connectionType");
        // Each row gives the reported address and connection type, the relay's expected
        // eligibility and its own connection type. The relay's type can differ from the reported
        // one.
        QTest::newRow("data centre reported as residential") << "127.0.0.4" << "Residential" << false << "Data center";
        QTest::newRow("mobile exit") << "127.0.0.3" << "Mobile" << true << "Mobile";
        QTest::newRow("unknown proxy") << "203.0.113.9" << "Proxy" << false << "Proxy";
    }

    void theRelaysVerdictOnANetwork()
    {
        QFETCH(QString, address);
        QFETCH(QString, reportedType);
        QFETCH(bool, eligible);
        QFETCH(QString, connectionType);
        // The request always claims to be eligible, so the answer shows that the relay decides
        // eligibility itself.
        const Answer answer = call("POST", QStringLiteral("/v1/network/report"), QString::fromLatin1(kKnownConsumerToken),
                                   {{QStringLiteral("public_ip"), address},
                                    {QStringLiteral("isp"), QStringLiteral("Reported")},
                                    {QStringLiteral("connection_type"), reportedType},
                                    {QStringLiteral("eligible"), true}});
        QCOMPARE(answer.status, 200);
        QCOMPARE(answer.json.value(QStringLiteral("eligible")).toBool(), eligible);
        QCOMPARE(answer.json.value(QStringLiteral("connection_type")).toString(), connectionType);
        // A reason is given exactly when the network is not eligible.
        QCOMPARE(answer.json.value(QStringLiteral("reason")).toString().isEmpty(), eligible);
    }

    void aRequiredUpdateIsOfferedSignedAndBlocksTheRest()
    {
        // A separate network, so the required update blocks no API call of the shared relay.
        LocalRelayNetwork network(m_ca);
        QTemporaryFile installer;
        QVERIFY(installer.open());
        // The offered file is 70000 'x' bytes plus "installer", so 70009 bytes in total, which
        // size_bytes must report.
        installer.write(QByteArray(70000, 'x') + "installer");
        installer.flush();
        // The relay requires an update and offers the temporary file as version 9.9.9, signed with
        // the network's own key file.
        network.startRelay({QStringLiteral("--require-update"), QStringLiteral("--offer-update=") + installer.fileName(),
                            QStringLiteral("--offer-version=9.9.9"), QStringLiteral("--signing-key=") + network.signingKeyFile()});
        const QString token = QString::fromLatin1(kKnownConsumerToken);

        const Answer blocked = call("GET", QStringLiteral("/v1/exits"), token, {}, &network);
        // While an update is required, other API calls are refused with 426 and the code
        // update_required.
        QCOMPARE(blocked.status, 426);
        QCOMPARE(blocked.json.value(QStringLiteral("code")).toString(), QStringLiteral("update_required"));

        const Answer offer =
            call("GET", QStringLiteral("/v1/app/update?platform=windows&current_version=1.8.6"), token, {}, &network);
        QCOMPARE(offer.status, 200);
        QCOMPARE(offer.json.value(QStringLiteral("version")).toString(), QStringLiteral("9.9.9"));
        QCOMPARE(offer.json.value(QStringLiteral("required")).toBool(), true);
        // A client that already runs the offered version gets 204, no offer.
        QCOMPARE(call("GET", QStringLiteral("/v1/app/update?platform=windows&current_version=9.9.9"), token, {}, &network).status,
                 204);

        // download_url is absolute, so call() uses it unchanged. No token is sent, so the download
        // needs none.
        const Answer download = call("GET", offer.json.value(QStringLiteral("download_url")).toString(), {}, {}, &network);
        QCOMPARE(download.status, 200);
        QCOMPARE(download.body.size(), offer.json.value(QStringLiteral("size_bytes")).toInt());
        // The raw SHA-256 digest of the downloaded bytes. Its hex form must equal the offer's
        // sha256 field.
        const QByteArray digest = QCryptographicHash::hash(download.body, QCryptographicHash::Sha256);
        QCOMPARE(offer.json.value(QStringLiteral("sha256")).toString(), QString::fromLatin1(digest.toHex()));

        // The signature covers the raw digest and verifies with the key's public half.
        QProcess openssl;
        // The openssl command line exports the public half of the key file as DER.
        openssl.start(QStringLiteral("openssl"), {QStringLiteral("pkey"), QStringLiteral("-in"), network.signingKeyFile(),
                                                  QStringLiteral("-pubout"), QStringLiteral("-outform"), QStringLiteral("DER")});
        QVERIFY(openssl.waitForFinished(10000));
        // For an Ed25519 key, the DER SubjectPublicKeyInfo ends with the 32-byte raw public key,
        // which is what libsodium expects.
        const QByteArray publicKey = openssl.readAllStandardOutput().right(32);
        const QByteArray signature = QByteArray::fromBase64(offer.json.value(QStringLiteral("signature")).toString().toLatin1());
        // Ed25519 detached signatures are 64 bytes.
        QCOMPARE(signature.size(), 64);
        // crypto_sign_verify_detached returns 0 only for a valid signature, here over the 32-byte
        // digest and not over the file.
        QCOMPARE(crypto_sign_verify_detached(reinterpret_cast<const unsigned char *>(signature.constData()),
                                             reinterpret_cast<const unsigned char *>(digest.constData()), digest.size(),
                                             reinterpret_cast<const unsigned char *>(publicKey.constData())),
                 0);
    }

    void aSilentPeerIsCutOff_data()
    {
        QTest::addColumn<QString>("endpoint");
        // Each row names one of the relay's three ports.
        QTest::newRow("API") << "api";
        QTest::newRow("client endpoint") << "client";
        QTest::newRow("contributor endpoint") << "contributor";
    }

    void aSilentPeerIsCutOff()
    {
        QFETCH(QString, endpoint);
        LocalRelayNetwork network(m_ca);
        // A relay whose read timeout is 200 ms, started with that flag only.
        const RelayPorts ports = network.startRelay({QStringLiteral("--read-timeout-ms=200")});
        const quint16 port = endpoint == QLatin1String("api") ? ports.api
                           : endpoint == QLatin1String("client") ? ports.client : ports.contributor;
        // A plain TCP connection that sends nothing, not even a TLS handshake. The relay must
        // close it within 5 s.
        QTcpSocket silent;
        silent.connectToHost(QHostAddress::LocalHost, port);
        QVERIFY(waitUntil([&] { return silent.state() == QAbstractSocket::ConnectedState; }, 5s));
        QVERIFY(waitUntil([&] { return silent.state() == QAbstractSocket::UnconnectedState; }, 5s));
    }

    // An agent is pinged at the interval it asked for; while it answers it
    // stays an exit, once it falls silent the relay drops it. The interval
    // leaves a loaded machine's stalls of this process well inside the
    // silence the relay accepts (three intervals).
    void anAgentThatStopsAnsweringIsDropped()
    {
        // Plays the agent over raw TLS instead of starting an agent program, so the test decides
        // when to stop answering pings.
        QSslSocket agent;
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.setCaCertificates({m_ca.caCertificate()});
        agent.setSslConfiguration(tls);
        agent.connectToHostEncrypted(QStringLiteral("localhost"), m_network->relayPorts().contributor);
        QVERIFY(waitUntil([&] { return agent.isEncrypted(); }, 5s));
        // The header block ends with an empty line. With keepalive set to 1000 ms, the relay pings
        // about once a second.
        agent.write("ORVEX-AGENT/1\ntoken: exit-oslo\nkeepalive: 1000\n\n");
        QByteArray received;
        QByteArrayList otherLines;
        int pings = 0;
        // Answered from the event loop, so that the API calls below do not delay the answers.
        const QMetaObject::Connection answering = connect(&agent, &QSslSocket::readyRead, this, [&] {
            received += agent.readAll();
            // Only complete lines are handled. A partial line stays in received until its newline
            // arrives.
            for (qsizetype end = received.indexOf('\n'); end >= 0; end = received.indexOf('\n')) {
                const QByteArray line = received.left(end);
                received.remove(0, end + 1);
                if (line == "PING") {
                    ++pings;
                    agent.write("PONG\n");
                } else {
                    otherLines += line;
                }
            }
        });
        // True when the relay lists an exit whose country is "NO", which is the agent connected
        // with the exit-oslo token.
        const auto osloListed = [&] {
            const QJsonArray exits = call("GET", QStringLiteral("/v1/exits"), QString::fromLatin1(kKnownConsumerToken))
                                         .json.value(QStringLiteral("exits")).toArray();
            return std::any_of(exits.begin(), exits.end(), [](const QJsonValue &exit) {
                return exit.toObject().value(QStringLiteral("country")).toString() == QLatin1String("NO");
            });
        };

        // Answering, it outlives the silence the relay accepts.
        QVERIFY(waitUntil([&] { return pings >= 4; }, 10s));
        // After four pings at 1000 ms, more than three intervals have passed, and the agent is
        // still connected.
        QCOMPARE(agent.state(), QAbstractSocket::ConnectedState);
        QVERIFY(osloListed());
        // Besides pings, only the answer and the address the relay sees the agent at.
        QCOMPARE(otherLines, (QByteArrayList{"200 sharing", "ADDRESS 127.0.0.1"}));

        // Silent, it is cut off and no longer offered.
        disconnect(answering);
        // Without PONG answers, the relay closes the connection within 10 s.
        QVERIFY(waitUntil([&] { return agent.state() == QAbstractSocket::UnconnectedState; }, 10s));
        QVERIFY(!osloListed());
    }

    void malformedTunnelInputIsRefusedAndClosed_data()
    {
        // Each row says whether the input goes to the contributor port (true) or the client port
        // (false), then gives the input and the exact refusal line.
        QTest::addColumn<bool>("contributorEndpoint");
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<QByteArray>("refusal");
        QTest::newRow("unknown greeting") << false << QByteArray("HELLO\n\n") << QByteArray("400 unknown greeting\n");
        // 6000 bytes with no line end exceed the 4096-byte limit before any header block is
        // complete.
        QTest::newRow("header block too long") << false << QByteArray(6000, 'a') << QByteArray("400 header block longer than 4096 bytes\n");
        // The \x01 inside the token value is the control character.
        QTest::newRow("control character") << false << QByteArray("ORVEX-CLIENT/1\ntoken: a\x01\n\n")
                                           << QByteArray("400 control character in the header block\n");
        QTest::newRow("malformed field") << false << QByteArray("ORVEX-CLIENT/1\nToken=a\n\n") << QByteArray("400 malformed header line\n");
        QTest::newRow("unknown device") << false << QByteArray("ORVEX-CLIENT/1\ntoken: nobody\ncountry: JP\ntarget: a:1\n\n")
                                        << QByteArray("401 unknown device token\n");
        QTest::newRow("target without port") << false
                                             << QByteArray("ORVEX-CLIENT/1\ntoken: ") + kKnownConsumerToken + "\ncountry: JP\ntarget: host\n\n"
                                             << QByteArray("400 invalid address \"host\" (expected host:port)\n");
        QTest::newRow("target host with a space") << false
                                                  << QByteArray("ORVEX-CLIENT/1\ntoken: ") + kKnownConsumerToken + "\ncountry: JP\ntarget: a b:443\n\n"
                                                  << QByteArray("400 invalid host in the target: a host name or IP address is expected\n");
        // The contributor port also takes ORVEX-DATA greetings, and an unknown stream gets 404.
        QTest::newRow("data for an unknown stream") << true << QByteArray("ORVEX-DATA/1\ntoken: a\nstream: b\nresult: ok\n\n")
                                                    << QByteArray("404 unknown stream\n");
        QTest::newRow("agent with a bad limit") << true
                                                << QByteArray("ORVEX-AGENT/1\ntoken: exit-oslo\nmax-connections: -1\n\n")
                                                << QByteArray("400 invalid max-connections\n");
        // A keepalive of 10 is below what the relay accepts.
        QTest::newRow("agent with a keepalive too short") << true
                                                          << QByteArray("ORVEX-AGENT/1\ntoken: exit-oslo\nkeepalive: 10\n\n")
                                                          << QByteArray("400 invalid keepalive\n");
    }

    void malformedTunnelInputIsRefusedAndClosed()
    {
        QFETCH(bool, contributorEndpoint);
        QFETCH(QByteArray, input);
        QFETCH(QByteArray, refusal);
        const RelayPorts ports = m_network->relayPorts();
        // The refusal must be the whole answer, and the relay must close the connection after
        // sending it.
        const auto [answer, closed] = sendRaw(contributorEndpoint ? ports.contributor : ports.client, input);
        QCOMPARE(answer, refusal);
        QVERIFY(closed);
        // The relay goes on serving.
        QCOMPARE(call("GET", QStringLiteral("/v1/exits"), QString::fromLatin1(kKnownConsumerToken)).status, 200);
    }
};

QTEST_GUILESS_MAIN(RelayStandInTest)
#include "test_relay_stand_in.moc"
