/*
 * Checks the exit API client against a scripted HTTPS test server whose identity comes from a test
 * certificate authority. Each test checks how an answer maps to a typed result or to
 * RelayApiException, FormatError, TypeError, TimeoutError, SocketError, TlsError or PlainError.
 * init gives every test row a fresh server and client; the trusted CA comes from an in-memory
 * asset bundle whose load count shows when the client builds its connection setup again. The
 * version and machine header values come from CountedValue providers, which count their
 * computations and can be held so that concurrent callers wait. Requests that must stay open are
 * started as detached coroutines and polled with waitUntil.
 */
#include "core/errors.h"
#include "services/exit_api.h"
#include "support/manual_clock.h"
#include "support/loopback_name.h"
#include "support/run_task.h"
#include "support/test_http_server.h"
#include "support/test_assets.h"

#include <QNetworkProxy>
#include <QNetworkProxyFactory>
#include <QTcpServer>
#include <QtTest>

#include <map>

using namespace orvex;
using namespace orvex::test;
using namespace std::chrono_literals;

namespace {

// A header value computed on demand; counts its computations and, while held,
// keeps every caller waiting.
struct CountedValue
{
    // The computed value; an empty string makes the client leave out the matching header.
    QString value;
    // Raised on entry to provide, before any wait, so it counts computations started rather than
    // finished.
    int calls = 0;
    // Null means provide returns at once; once set, each provide call that starts afterwards waits
    // on it.
    std::shared_ptr<QPromise<void>> gate;

    // Call before the client asks for the value; a call made before hold is not held.
    void hold()
    {
        // A fresh promise for each hold, so every hold starts closed.
        gate = std::make_shared<QPromise<void>>();
        gate->start();
    }
    void release()
    {
        // Finishing the promise completes its future, resuming every provide that is waiting on
        // it.
        gate->finish();
    }
};

// The value provider handed to the client; suspends on the gate when one is set.
QCoro::Task<QString> provide(CountedValue *source)
{
    // Counted before the wait, so a test can read calls == 1 while every caller is still held.
    ++source->calls;
    if (source->gate) {
        // The future is taken from the shared promise before suspending, so the wait keeps its own
        // handle on the promise's state.
        QFuture<void> opened = source->gate->future();
        co_await opened;
    }
    co_return source->value;
}

// The header names the client itself decides on; any other header on the request is left out of
// order comparisons.
const QList<QByteArray> kRelayHeaderNames{"authorization", "content-type", "accept", "x-orvexproxy-version",
                                          "x-orvexproxy-platform", "x-orvexproxy-machine"};

// The relay headers of a recorded request, in the order they arrived.
QList<QByteArray> relayHeaderNames(const RecordedRequest &request)
{
    QList<QByteArray> names;
    // Keeps the server's arrival order, so comparing lists checks the order the client wrote its
    // headers, not just their presence.
    for (const QByteArray &name : request.headerNames()) {
        if (kRelayHeaderNames.contains(name))
            names.append(name);
    }
    return names;
}

// A valid community status shared by the success paths; its max_connections of 12.7 lets tests
// check that the client keeps only the whole part, 12.
const QByteArray kCommunityAnswer =
    R"({"required_consent_version":"2025-03","consent_accepted":true,"sharing_active":false,"max_connections":12.7})";

} // namespace

class ExitApiTest : public QObject
{
    Q_OBJECT

private:
    // Issues the test server's identity and supplies the PEM that init puts in the asset bundle,
    // so the client trusts that server.
    TestCertificateAuthority m_ca;
    // A second authority the client is never given; its certificates must be refused.
    TestCertificateAuthority m_unrelatedCa{QStringLiteral("Unrelated Public CA")};
    // files maps asset paths to contents and loads counts reads, which shows each time the client
    // builds itself again.
    TestAssetBundle m_assets;
    ManualClock m_clock;
    // Reset by init for every row, so call counts and gates do not carry over between tests.
    CountedValue m_version{QStringLiteral("1.8.6")};
    CountedValue m_machine{QStringLiteral("a1b2c3")};
    std::unique_ptr<TestHttpServer> m_relay;
    // Destroyed before m_relay in cleanup, so the client closes while its server still exists.
    std::unique_ptr<OrvexExitApi> m_api;

    // Connect and head limits of 300 ms keep the timeout tests short; the relayAnswer limits keep
    // their defaults unless a test sets them.
    static ExitApiDurations shortDurations()
    {
        ExitApiDurations durations;
        durations.connectTimeout = 300ms;
        durations.headTimeout = 300ms;
        durations.idleTimeout = 2s;
        return durations;
    }

    // Every client built here reads the same two CountedValue members, so their counts are shared
    // across clients within one test.
    std::unique_ptr<OrvexExitApi> makeApi(const QString &baseUrl, ExitApiDurations durations = shortDurations())
    {
        return std::make_unique<OrvexExitApi>(
            baseUrl, m_assets, [this] { return provide(&m_version); }, [this] { return provide(&m_machine); },
            m_clock, QStringLiteral("http://127.0.0.1:9"), durations);
    }

    // qFatal ends the whole test program rather than one row, because a reference must still be
    // returned.
    const RecordedRequest &onlyRequest() const
    {
        if (m_relay->requests().size() != 1)
            qFatal("expected exactly one relay request, got %d", int(m_relay->requests().size()));
        return m_relay->requests().first();
    }

private slots:
    void init()
    {
        // The client loads its CA from this asset path on first use; tests that clear or replace
        // it change how creation goes.
        m_assets.files = {{QStringLiteral("assets/ca.pem"), m_ca.caPem()}};
        m_assets.loads = 0;
        m_version = CountedValue{QStringLiteral("1.8.6")};
        m_machine = CountedValue{QStringLiteral("a1b2c3")};
        m_relay = std::make_unique<TestHttpServer>(m_ca.issueServerIdentity());
        // Built last, so the client points at the server just created and at the freshly reset
        // providers.
        m_api = makeApi(m_relay->baseUrl());
    }

    void cleanup()
    {
        // Closed and awaited before the server is dropped, so a request still open ends against a
        // live server.
        if (m_api)
            runTask(m_api->close());
        m_api.reset();
        m_relay.reset();
    }

    // post picks acceptCommunityConsent or communityStatus. A non-empty string "error" becomes the
    // message, otherwise "Relay returned <status>". A string "code" is kept independently of
    // "error", and a body that is empty, not JSON or not an object keeps both defaults.
    void errorAnswersBecomeRelayErrors_data()
    {
        QTest::addColumn<bool>("post");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("code");

        QTest::newRow("403 with error and code")
            << false << 403 << QByteArray(R"({"error":"This device is blocked.","code":"device_banned"})")
            << QStringLiteral("This device is blocked.") << QStringLiteral("device_banned");
        QTest::newRow("403 on a post")
            << true << 403 << QByteArray(R"({"error":"This device is blocked.","code":"device_banned"})")
            << QStringLiteral("This device is blocked.") << QStringLiteral("device_banned");
        QTest::newRow("502 empty body") << false << 502 << QByteArray() << QStringLiteral("Relay returned 502")
                                        << QString();
        QTest::newRow("502 html body") << true << 502 << QByteArray("<html><body>Bad gateway</body></html>")
                                       << QStringLiteral("Relay returned 502") << QString();
        // A numeric "error" does not count as text, so the message falls back even though a string
        // code is present; that code is dropped too.
        QTest::newRow("error as number keeps the defaults")
            << false << 500 << QByteArray(R"({"error":42,"code":"server_error"})")
            << QStringLiteral("Relay returned 500") << QString();
        QTest::newRow("code as number keeps the error")
            << false << 426 << QByteArray(R"({"error":"Please update OrvexProxy.","code":7})")
            << QStringLiteral("Please update OrvexProxy.") << QString();
        // Here a null error falls back while the string code is still kept, unlike the row with a
        // numeric error.
        QTest::newRow("null error with code")
            << false << 401 << QByteArray(R"({"error":null,"code":"unauthorized"})")
            << QStringLiteral("Relay returned 401") << QStringLiteral("unauthorized");
        QTest::newRow("empty error text") << false << 409 << QByteArray(R"({"error":"","code":"conflict"})")
                                          << QStringLiteral("Relay returned 409") << QStringLiteral("conflict");
        QTest::newRow("array body") << false << 400 << QByteArray(R"(["error"])")
                                    << QStringLiteral("Relay returned 400") << QString();
        QTest::newRow("400 with error") << false << 400 << QByteArray(R"({"error":"Invalid device name."})")
                                        << QStringLiteral("Invalid device name.") << QString();
        QTest::newRow("418 without body") << true << 418 << QByteArray() << QStringLiteral("Relay returned 418")
                                          << QString();
        QTest::newRow("407 without body") << false << 407 << QByteArray() << QStringLiteral("Relay returned 407")
                                          << QString();
        // Answered with a location header by the test; the single recorded request shows the
        // client did not follow it.
        QTest::newRow("redirect is not followed") << false << 302 << QByteArray()
                                                  << QStringLiteral("Relay returned 302") << QString();
    }

    void errorAnswersBecomeRelayErrors()
    {
        QFETCH(bool, post);
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QString, message);
        QFETCH(QString, code);
        ScriptedResponse answer = ScriptedResponse::json(status, body);
        // Points back at the same server, so a followed redirect would appear as a second recorded
        // request.
        if (status == 302)
            answer.headers.append({"location", m_relay->url(QStringLiteral("/elsewhere")).toEncoded()});
        m_relay->respondWith(answer);
        try {
            if (post)
                runTask(m_api->acceptCommunityConsent(QStringLiteral("v1"), QStringLiteral("c"), QStringLiteral("k")));
            else
                runTask(m_api->communityStatus(QStringLiteral("token")));
            QFAIL("expected a relay error");
        } catch (const RelayApiException &error) {
            QCOMPARE(error.statusCode(), status);
            QCOMPARE(error.message(), message);
            QCOMPARE(error.code(), code);
            // displayText equals the message, so no status or code is added to what is shown.
            QCOMPARE(error.displayText(), message);
        }
        // One request per call: an error status is neither retried nor redirected.
        QCOMPARE(m_relay->requests().size(), 1);
    }

    // GET takes only 200 and POST takes 200 or 201; every other status, even another 2xx, becomes
    // a RelayApiException with the fallback message.
    void acceptedStatuses_data()
    {
        QTest::addColumn<bool>("post");
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("accepted");

        QTest::newRow("GET 200") << false << 200 << true;
        QTest::newRow("GET 201") << false << 201 << false;
        QTest::newRow("GET 204") << false << 204 << false;
        QTest::newRow("POST 200") << true << 200 << true;
        QTest::newRow("POST 201") << true << 201 << true;
        QTest::newRow("POST 202") << true << 202 << false;
    }

    void acceptedStatuses()
    {
        QFETCH(bool, post);
        QFETCH(int, status);
        QFETCH(bool, accepted);
        // A 204 is sent with no body, as that status carries none.
        m_relay->respondWith(ScriptedResponse::json(status, status == 204 ? QByteArray() : kCommunityAnswer));
        // Both branches return CommunityStatus, so the same lambda serves the error and the
        // success path.
        auto call = [&] {
            return post ? runTask(m_api->acceptCommunityConsent(QStringLiteral("v1"), QStringLiteral("c"),
                                                                 QStringLiteral("k")))
                        : runTask(m_api->communityStatus(QStringLiteral("token")));
        };
        if (!accepted) {
            try {
                call();
                QFAIL("expected a relay error");
            } catch (const RelayApiException &error) {
                QCOMPARE(error.statusCode(), status);
                QCOMPARE(error.message(), QStringLiteral("Relay returned %1").arg(status));
            }
            return;
        }
        const CommunityStatus result = call();
        QCOMPARE(result.requiredConsentVersion, QStringLiteral("2025-03"));
        QVERIFY(result.consentAccepted);
        QVERIFY(!result.sharingActive);
        // 12.7 in the answer arrives as 12.
        QCOMPARE(result.maxConnections, qint64(12));
    }

    // names gives the exact order expected; content-type appears only on POST, and a header whose
    // value is empty is left out.
    void requestHeaders_data()
    {
        QTest::addColumn<bool>("post");
        QTest::addColumn<QString>("version");
        QTest::addColumn<QString>("machine");
        QTest::addColumn<QList<QByteArray>>("names");

        QTest::newRow("GET with machine")
            << false << QStringLiteral("1.8.6") << QStringLiteral("a1b2c3")
            << QList<QByteArray>{"authorization", "accept", "x-orvexproxy-version", "x-orvexproxy-platform",
                                 "x-orvexproxy-machine"};
        QTest::newRow("GET without machine")
            << false << QStringLiteral("1.8.6") << QString()
            << QList<QByteArray>{"authorization", "accept", "x-orvexproxy-version", "x-orvexproxy-platform"};
        QTest::newRow("POST with machine")
            << true << QStringLiteral("1.8.6") << QStringLiteral("a1b2c3")
            << QList<QByteArray>{"authorization", "content-type", "accept", "x-orvexproxy-version",
                                 "x-orvexproxy-platform", "x-orvexproxy-machine"};
        QTest::newRow("POST without machine")
            << true << QStringLiteral("1.8.6") << QString()
            << QList<QByteArray>{"authorization", "content-type", "accept", "x-orvexproxy-version",
                                 "x-orvexproxy-platform"};
        // An unreadable version resource yields no version: no header rather than an empty one.
        QTest::newRow("GET without version")
            << false << QString() << QStringLiteral("a1b2c3")
            << QList<QByteArray>{"authorization", "accept", "x-orvexproxy-platform", "x-orvexproxy-machine"};
    }

    // The consumer token is passed with spaces, tabs and newlines around it, and the Authorization
    // check below shows it arrives trimmed.
    void requestHeaders()
    {
        QFETCH(bool, post);
        QFETCH(QString, version);
        QFETCH(QString, machine);
        m_version.value = version;
        QFETCH(QList<QByteArray>, names);
        m_machine.value = machine;
        m_relay->respondWith(ScriptedResponse::json(200, kCommunityAnswer));
        if (post)
            runTask(m_api->acceptCommunityConsent(QStringLiteral("v1"), QStringLiteral("  consumer-1 \t"),
                                                  QStringLiteral("k")));
        else
            runTask(m_api->communityStatus(QStringLiteral(" \tconsumer-1\n ")));

        const RecordedRequest &request = onlyRequest();
        QCOMPARE(request.method, post ? QByteArray("POST") : QByteArray("GET"));
        // Each call goes to its own fixed path whatever the token.
        QCOMPARE(request.target, post ? QByteArray("/v1/community/consent") : QByteArray("/v1/community"));
        QCOMPARE(relayHeaderNames(request), names);
        QCOMPARE(request.header("authorization"), QByteArray("Bearer consumer-1"));
        QCOMPARE(request.header("accept"), QByteArray("application/json"));
        // hasHeader tells a missing header from an empty one; header() alone would compare equal
        // to an empty value in both cases.
        QCOMPARE(request.hasHeader("x-orvexproxy-version"), !version.isEmpty());
        QCOMPARE(request.header("x-orvexproxy-version"), version.toUtf8());
        QCOMPARE(request.header("x-orvexproxy-platform"), QByteArray("windows"));
        QCOMPARE(request.hasHeader("x-orvexproxy-machine"), !machine.isEmpty());
        QCOMPARE(request.header("x-orvexproxy-machine"), machine.toUtf8());
        if (post)
            QCOMPARE(request.header("content-type"), QByteArray("application/json; charset=utf-8"));
    }

    // Countries come back upper-cased and in the order sent, not sorted by id. A null or missing
    // exits field gives an empty list. A wrongly typed exits field, element or element field
    // throws TypeError for the whole list, and an answer that cannot be decoded throws
    // FormatError.
    void listsExits_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QStringList>("countries");   // in order; empty with an error expected
        QTest::addColumn<QString>("error");            // "type", "format" or empty

        QTest::newRow("two exits in order")
            << QByteArray(R"({"exits":[{"id":"b","country":"se","city":"Malmö","managed":false},)"
                          R"({"id":"a","country":"DE","country_name":"Germany","max_connections":3}]})")
            << QStringList{"SE", "DE"} << QString();
        QTest::newRow("exits null") << QByteArray(R"({"exits":null})") << QStringList{} << QString();
        QTest::newRow("exits missing") << QByteArray(R"({"other":[]})") << QStringList{} << QString();
        QTest::newRow("exits as text") << QByteArray(R"({"exits":"none"})") << QStringList{}
                                       << QStringLiteral("type");
        QTest::newRow("exits as object") << QByteArray(R"({"exits":{"country":"DE"}})") << QStringList{}
                                         << QStringLiteral("type");
        // One bad element fails the whole list; the valid first exit is not returned on its own.
        QTest::newRow("one exit with managed as text")
            << QByteArray(R"({"exits":[{"country":"DE"},{"country":"FR","managed":"yes"}]})") << QStringList{}
            << QStringLiteral("type");
        QTest::newRow("element not an object") << QByteArray(R"({"exits":[{"country":"DE"},"FR"]})")
                                               << QStringList{} << QStringLiteral("type");
        QTest::newRow("answer is an array") << QByteArray(R"([{"country":"DE"}])") << QStringList{}
                                            << QStringLiteral("type");
        QTest::newRow("answer is not JSON") << QByteArray("exits: DE") << QStringList{} << QStringLiteral("format");
        QTest::newRow("answer is empty") << QByteArray() << QStringList{} << QStringLiteral("format");
        // Bytes that are not valid UTF-8 count as a format failure even inside otherwise
        // well-formed JSON.
        QTest::newRow("answer is not UTF-8") << QByteArray("{\"exits\":[{\"city\":\"M\xe4lm\xf6\"}]}")
                                             << QStringList{} << QStringLiteral("format");
    }

    void listsExits()
    {
        QFETCH(QByteArray, body);
        QFETCH(QStringList, countries);
        QFETCH(QString, error);
        m_relay->respondWith(ScriptedResponse::json(200, body));
        if (error == QStringLiteral("type")) {
            QVERIFY_THROWS_EXCEPTION(TypeError, runTask(m_api->listExits(QStringLiteral("t"))));
        } else if (error == QStringLiteral("format")) {
            QVERIFY_THROWS_EXCEPTION(FormatError, runTask(m_api->listExits(QStringLiteral("t"))));
        } else {
            const QList<ExitNode> exits = runTask(m_api->listExits(QStringLiteral("t")));
            QStringList got;
            for (const ExitNode &exit : exits)
                got.append(exit.country);
            QCOMPARE(got, countries);
        }
        // The request is recorded even when its answer is refused, so every row checks the same
        // single GET.
        QCOMPARE(onlyRequest().method, QByteArray("GET"));
        QCOMPARE(onlyRequest().target, QByteArray("/v1/exits"));
    }

    // The device name " desk-pc " and the invite code are trimmed, and an empty invite code is
    // still sent as "". Both tokens must be non-empty strings for a complete device, and extra
    // answer fields are ignored. sentBody is compared byte for byte, so key order matters.
    void registersDevice_data()
    {
        QTest::addColumn<QString>("inviteCode");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("answer");
        QTest::addColumn<QByteArray>("sentBody");
        QTest::addColumn<bool>("complete");

        QTest::newRow("trimmed invite code, 201")
            << QStringLiteral("  INV-42\n") << 201
            << QByteArray(R"({"consumer_token":"ct-1","contributor_token":"pt-1","extra":1})")
            << QByteArray(R"({"invite_code":"INV-42","device_name":"desk-pc"})") << true;
        QTest::newRow("empty invite code still sent")
            << QString() << 200 << QByteArray(R"({"consumer_token":"ct-1","contributor_token":"pt-1"})")
            << QByteArray(R"({"invite_code":"","device_name":"desk-pc"})") << true;
        QTest::newRow("only consumer token")
            << QStringLiteral("X") << 200 << QByteArray(R"({"consumer_token":"ct-1"})")
            << QByteArray(R"({"invite_code":"X","device_name":"desk-pc"})") << false;
        QTest::newRow("empty contributor token")
            << QStringLiteral("X") << 201 << QByteArray(R"({"consumer_token":"ct-1","contributor_token":""})")
            << QByteArray(R"({"invite_code":"X","device_name":"desk-pc"})") << false;
        // A null token counts as missing, giving the incomplete-device FormatError rather than a
        // TypeError.
        QTest::newRow("null consumer token")
            << QStringLiteral("X") << 201 << QByteArray(R"({"consumer_token":null,"contributor_token":"pt-1"})")
            << QByteArray(R"({"invite_code":"X","device_name":"desk-pc"})") << false;
    }

    void registersDevice()
    {
        QFETCH(QString, inviteCode);
        QFETCH(int, status);
        QFETCH(QByteArray, answer);
        QFETCH(QByteArray, sentBody);
        QFETCH(bool, complete);
        m_relay->respondWith(ScriptedResponse::json(status, answer));
        // The lambda lets the success and failure branches make the same call.
        auto registration = [&] { return runTask(m_api->registerDevice(QStringLiteral(" desk-pc "), inviteCode)); };
        if (complete) {
            const DeviceRegistration device = registration();
            QCOMPARE(device.consumerToken, QStringLiteral("ct-1"));
            QCOMPARE(device.contributorToken, QStringLiteral("pt-1"));
        } else {
            try {
                registration();
                QFAIL("expected a format error");
            } catch (const FormatError &error) {
                // Missing, null and empty tokens all give this one fixed message.
                QCOMPARE(error.message(), QStringLiteral("The relay returned an incomplete device."));
            }
        }
        const RecordedRequest &request = onlyRequest();
        QCOMPARE(request.method, QByteArray("POST"));
        QCOMPARE(request.target, QByteArray("/v1/devices/register"));
        QCOMPARE(request.body, sentBody);
        // Registration goes out without a bearer token, so the header list starts at content-type.
        QVERIFY(!request.hasHeader("authorization"));
        QCOMPARE(relayHeaderNames(request), (QList<QByteArray>{"content-type", "accept", "x-orvexproxy-version",
                                                               "x-orvexproxy-platform", "x-orvexproxy-machine"}));
    }

    // A token of the wrong JSON type is a TypeError, unlike a missing or empty one, which is a
    // FormatError.
    void wronglyTypedRegistrationFails()
    {
        m_relay->respondWith(ScriptedResponse::json(200, R"({"consumer_token":5,"contributor_token":"pt"})"));
        QVERIFY_THROWS_EXCEPTION(TypeError, runTask(m_api->registerDevice(QStringLiteral("d"), QString())));
    }

    // POST accepts 201; the body keys must appear as contributor_token, consent_version, accepted.
    void acceptsConsentWithBodyInOrder()
    {
        m_relay->respondWith(ScriptedResponse::json(201, kCommunityAnswer));
        const CommunityStatus status = runTask(
            m_api->acceptCommunityConsent(QStringLiteral(" 2025-03 "), QStringLiteral("ct"), QStringLiteral(" pt-9\n")));
        QVERIFY(status.consentAccepted);
        QCOMPARE(status.maxConnections, qint64(12));
        // The contributor token is trimmed, the version is sent as given.
        QCOMPARE(onlyRequest().body,
                 QByteArray(R"({"contributor_token":"pt-9","consent_version":" 2025-03 ","accepted":true})"));
        QCOMPARE(onlyRequest().header("authorization"), QByteArray("Bearer ct"));
    }

    // Text that cannot be parsed or decoded is a format failure; valid JSON that is not an object,
    // or has a wrongly typed field, is a type failure.
    void malformedCommunityAnswers_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("error");

        QTest::newRow("not JSON") << 200 << QByteArray("<html>ok</html>") << QStringLiteral("format");
        QTest::newRow("truncated JSON") << 200 << QByteArray(R"({"consent_accepted":tr)") << QStringLiteral("format");
        QTest::newRow("JSON text") << 200 << QByteArray(R"("fine")") << QStringLiteral("type");
        QTest::newRow("JSON null") << 200 << QByteArray("null") << QStringLiteral("type");
        QTest::newRow("invalid UTF-8") << 200 << QByteArray("{\"required_consent_version\":\"\xc3\x28\"}")
                                       << QStringLiteral("format");
        QTest::newRow("version as number") << 200 << QByteArray(R"({"required_consent_version":3})")
                                           << QStringLiteral("type");
        QTest::newRow("max_connections as text") << 200 << QByteArray(R"({"max_connections":"3"})")
                                                 << QStringLiteral("type");
        // Even with an error status, undecodable bytes give FormatError rather than a
        // RelayApiException, so decoding fails before the status is mapped.
        QTest::newRow("error status with invalid UTF-8")
            << 500 << QByteArray("{\"error\":\"\xff\"}") << QStringLiteral("format");
    }

    void malformedCommunityAnswers()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QString, error);
        m_relay->respondWith(ScriptedResponse::json(status, body));
        if (error == QStringLiteral("format"))
            QVERIFY_THROWS_EXCEPTION(FormatError, runTask(m_api->communityStatus(QStringLiteral("t")), 10s));
        else
            QVERIFY_THROWS_EXCEPTION(TypeError, runTask(m_api->communityStatus(QStringLiteral("t")), 10s));
    }

    void bodyWithoutDeclaredLengthIsReadToItsEnd()
    {
        ScriptedResponse answer = ScriptedResponse::json(200, kCommunityAnswer);
        // Without Content-Length the client has to read until the server ends the body.
        answer.declareLength = false;
        m_relay->respondWith(answer);
        QCOMPARE(runTask(m_api->communityStatus(QStringLiteral("t"))).requiredConsentVersion,
                 QStringLiteral("2025-03"));
    }

    void answersPastTheirLimitsFail_data()
    {
        QTest::addColumn<ScriptedResponse>("answer");
        QTest::addColumn<QString>("error");
        // Valid JSON throughout: only the limit can refuse it.
        QByteArray padded = kCommunityAnswer;
        // 4096 spaces after the opening brace keep the JSON valid but push the body past the
        // 4096-byte ceiling set below.
        padded.insert(1, QByteArray(4096, ' '));
        ScriptedResponse large = ScriptedResponse::json(200, padded);
        // No declared length, so the ceiling must trip while the body is read, not from a header.
        large.declareLength = false;
        ScriptedResponse stopped = ScriptedResponse::json(200, kCommunityAnswer);
        // The body is left unfinished after its first 20 bytes, so only the transfer limit can end
        // the read.
        stopped.stallBodyAfter = 20;
        QTest::newRow("larger than the ceiling")
            << large << QStringLiteral("FormatException: The relay's answer is larger than 4 KiB.");
        QTest::newRow("the body stops coming")
            << stopped << QStringLiteral("TimeoutException: The relay's answer did not arrive within 300 ms.");
    }

    void answersPastTheirLimitsFail()
    {
        QFETCH(ScriptedResponse, answer);
        QFETCH(QString, error);
        m_relay->respondWith(answer);
        ExitApiDurations durations = shortDurations();
        durations.relayAnswer.maxBytes = 4096;
        durations.relayAnswer.transferTimeout = 300ms;
        // A separate client with these limits; it is closed below because cleanup only closes
        // m_api.
        auto api = makeApi(m_relay->baseUrl(), durations);
        try {
            runTask(api->communityStatus(QStringLiteral("t")), 10s);
            QFAIL("an answer past its limits was taken");
        } catch (const AppError &failure) {
            QCOMPARE(failure.displayText(), error);
        }
        runTask(api->close());
    }

    void refusesCertificateOfUnrelatedAuthority()
    {
        TestHttpServer impostor(m_unrelatedCa.issueServerIdentity());
        impostor.respondWith(ScriptedResponse::json(200, kCommunityAnswer));
        auto api = makeApi(impostor.baseUrl());
        // The handshake fails before any request is written, which the empty request list
        // confirms.
        QVERIFY_THROWS_EXCEPTION(TlsError, runTask(api->communityStatus(QStringLiteral("t"))));
        QVERIFY(impostor.requests().isEmpty());
        runTask(api->close());
    }

    void closeThenRequestBuildsFreshClient()
    {
        m_relay->respondWith(ScriptedResponse::json(200, kCommunityAnswer));
        runTask(m_api->communityStatus(QStringLiteral("t")));
        // The first call builds the client and reads the CA asset once.
        QCOMPARE(m_assets.loads, 1);
        runTask(m_api->close());
        runTask(m_api->close());   // closing twice is harmless

        // After close the next call builds a new client, reading the asset again (loads 1 to 2).
        const CommunityStatus status = runTask(m_api->communityStatus(QStringLiteral("t")));
        QCOMPARE(status.requiredConsentVersion, QStringLiteral("2025-03"));
        QCOMPARE(m_assets.loads, 2);
        QCOMPARE(m_relay->requests().size(), 2);
        // The header values are never computed again.
        QCOMPARE(m_version.calls, 1);
        QCOMPARE(m_machine.calls, 1);
    }

    void closeAbortsRequestInFlight()
    {
        ScriptedResponse stalled = ScriptedResponse::json(200, kCommunityAnswer);
        stalled.stall = true;
        m_relay->respondWith(stalled);
        // Default limits give no timeout within this test, so close is the only thing that can end
        // the stalled request.
        auto api = makeApi(m_relay->baseUrl(), ExitApiDurations{});   // product limits: only close can end it
        // Shared with the request, which may outlive this test if it fails.
        struct Outcome
        {
            bool done = false;
            std::exception_ptr failure;
        };
        auto outcome = std::make_shared<Outcome>();
        auto request = [](OrvexExitApi *target, std::shared_ptr<Outcome> result) -> QCoro::Task<> {
            try {
                co_await target->communityStatus(QStringLiteral("t"));
            } catch (...) {
                result->failure = std::current_exception();
            }
            result->done = true;
        };
        // Started and left running; the test keeps no handle to the task, only to outcome.
        request(api.get(), outcome);
        // Waits until the request has reached the server, so close acts on a request that is
        // really in flight.
        QVERIFY(waitUntil([&] { return m_relay->requests().size() == 1; }));
        runTask(api->close());
        QVERIFY(waitUntil([&] { return outcome->done; }, 5s));
        QVERIFY(outcome->failure);
        // A request ended by close surfaces as SocketError.
        QVERIFY_THROWS_EXCEPTION(SocketError, std::rethrow_exception(outcome->failure));
    }

    void failedCreationStaysUntilClose()
    {
        m_relay->respondWith(ScriptedResponse::json(200, kCommunityAnswer));
        // With no CA asset, building the client fails with PlainError before anything is sent.
        m_assets.files.clear();
        QVERIFY_THROWS_EXCEPTION(PlainError, runTask(m_api->communityStatus(QStringLiteral("t"))));
        m_assets.files = {{QStringLiteral("assets/ca.pem"), m_ca.caPem()}};
        // The failure is kept: no second attempt until the client is closed.
        QVERIFY_THROWS_EXCEPTION(PlainError, runTask(m_api->communityStatus(QStringLiteral("t"))));
        // The kept failure is returned again without a second load, even after the asset was
        // restored.
        QCOMPARE(m_assets.loads, 1);
        runTask(m_api->close());
        // close clears the stored failure; the next call loads the asset again and succeeds.
        QCOMPARE(runTask(m_api->communityStatus(QStringLiteral("t"))).maxConnections, qint64(12));
        QCOMPARE(m_assets.loads, 2);
        // One request in all: the two failed attempts never reached the server.
        QCOMPARE(m_relay->requests().size(), 1);
    }

    void assetWithoutCertificateIsRefused()
    {
        // Readable asset text that holds no certificate is a FormatError, and nothing is sent.
        m_assets.files = {{QStringLiteral("assets/ca.pem"), QByteArray("not a certificate")}};
        QVERIFY_THROWS_EXCEPTION(FormatError, runTask(m_api->communityStatus(QStringLiteral("t"))));
        QVERIFY(m_relay->requests().isEmpty());
    }

    void concurrentFirstCallersShareOneCreation()
    {
        m_relay->respondWith(ScriptedResponse::json(200, kCommunityAnswer));
        // Both values are held so the three callers all arrive before the client's first creation
        // finishes.
        m_version.hold();
        m_machine.hold();
        struct Counts
        {
            int finished = 0;
            int failed = 0;
        };
        auto counts = std::make_shared<Counts>();
        auto request = [](OrvexExitApi *target, std::shared_ptr<Counts> tally) -> QCoro::Task<> {
            try {
                co_await target->communityStatus(QStringLiteral("t"));
            } catch (...) {
                ++tally->failed;
            }
            ++tally->finished;
        };
        for (int i = 0; i < 3; ++i)
            request(m_api.get(), counts);
        drainEvents();
        // All three wait for the one version computation.
        QCOMPARE(counts->finished, 0);
        // One version computation, all three callers waiting on it.
        QCOMPARE(m_version.calls, 1);
        m_version.release();
        drainEvents();
        // The machine value is only asked for after the version is released, so the two are
        // obtained one after the other.
        QCOMPARE(m_machine.calls, 1);
        m_machine.release();
        QVERIFY(waitUntil([&] { return counts->finished == 3; }));
        QCOMPARE(counts->failed, 0);
        QCOMPARE(m_version.calls, 1);
        QCOMPARE(m_machine.calls, 1);
        // One asset load and one computation of each value serve all three callers, who then send
        // three separate requests.
        QCOMPARE(m_assets.loads, 1);
        QCOMPARE(m_relay->requests().size(), 3);
        for (const RecordedRequest &recorded : m_relay->requests())
            QCOMPARE(recorded.header("x-orvexproxy-machine"), QByteArray("a1b2c3"));
    }

    void slowAnswerHeadTimesOut()
    {
        ScriptedResponse stalled = ScriptedResponse::json(200, kCommunityAnswer);
        // The server accepts the request but sends no status line or headers, so the 300 ms head
        // limit gives TimeoutError.
        stalled.stall = true;
        m_relay->respondWith(stalled);
        QVERIFY_THROWS_EXCEPTION(TimeoutError, runTask(m_api->communityStatus(QStringLiteral("t")), 10s));
    }

    void silentServerTimesOutWhileConnecting()
    {
        // Takes the connection but never answers the TLS handshake.
        QTcpServer silent;
        // Port 0 lets the system choose a free port; the server accepts TCP but runs no TLS, so
        // only the connect limit can end the attempt.
        QVERIFY(silent.listen(QHostAddress::LocalHost, 0));
        auto api = makeApi(QStringLiteral("https://127.0.0.1:%1").arg(silent.serverPort()));
        QVERIFY_THROWS_EXCEPTION(TimeoutError, runTask(api->communityStatus(QStringLiteral("t")), 10s));
        runTask(api->close());
    }

    void refusedConnectionIsSocketError()
    {
        // The probe frees its port on leaving the block, leaving a port with no listener, so the
        // connection is refused rather than timed out.
        quint16 freePort = 0;
        {
            QTcpServer probe;
            QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
            freePort = probe.serverPort();
        }
        auto api = makeApi(QStringLiteral("https://127.0.0.1:%1").arg(freePort));
        QVERIFY_THROWS_EXCEPTION(SocketError, runTask(api->listExits(QStringLiteral("t")), 10s));
        runTask(api->close());
    }

    // One row sets a Qt application proxy; the other sets proxy environment variables and turns on
    // the system proxy configuration.
    void ignoresProxySettings_data()
    {
        QTest::addColumn<bool>("applicationProxy");
        QTest::newRow("application proxy") << true;
        QTest::newRow("proxy environment") << false;
    }

    void ignoresProxySettings()
    {
        QFETCH(bool, applicationProxy);
        // A loopback name other than localhost, so a bypass rule for localhost cannot account for
        // a direct connection.
        const std::optional<LoopbackName> host = loopbackHostName();
        QVERIFY2(hostNameAsArranged(host), "the host name does not resolve to the arranged address");
        if (!host)
            QSKIP("needs a host name other than localhost that resolves to a loopback address");
        // The server's certificate names that host, so TLS succeeds when the client connects to it
        // directly.
        TestHttpServer relay(m_ca.issueServerIdentity({host->name}), host->address);
        relay.respondWith(ScriptedResponse::json(200, kCommunityAnswer));
        auto api = makeApi(QStringLiteral("https://%1:%2").arg(host->name).arg(relay.port()));

        // Stands where the local proxy listens while a connection is up.
        QTcpServer trap;
        QVERIFY(trap.listen(QHostAddress::LocalHost, 0));
        // Each environment row points every proxy variable at the trap.
        const QByteArray trapUrl = "http://127.0.0.1:" + QByteArray::number(trap.serverPort());
        const QList<QByteArray> variables{"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY"};
        if (applicationProxy) {
            QNetworkProxy::setApplicationProxy(
                QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), trap.serverPort()));
        } else {
            for (const QByteArray &name : variables)
                qputenv(name.constData(), trapUrl);
            // Removing the no-proxy variables keeps any exemption they list from explaining a
            // direct connection.
            qunsetenv("no_proxy");
            qunsetenv("NO_PROXY");
            QNetworkProxyFactory::setUseSystemConfiguration(true);
        }
        // The failure is kept so the global proxy settings and environment are restored before
        // QFAIL returns from the test.
        std::exception_ptr failure;
        try {
            runTask(api->communityStatus(QStringLiteral("t")), 10s);
        } catch (...) {
            failure = std::current_exception();
        }
        // Restored on every path, because proxy settings and environment variables are
        // process-wide and would reach later tests.
        QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::NoProxy));
        QNetworkProxyFactory::setUseSystemConfiguration(false);
        for (const QByteArray &name : variables)
            qunsetenv(name.constData());
        runTask(api->close());
        if (failure)
            QFAIL(qPrintable(displayTextOf(failure)));
        QCOMPARE(relay.requests().size(), 1);
        // The request reached the real server and the trap received no connection, so neither
        // proxy setting was used.
        QVERIFY(!trap.hasPendingConnections());
    }
};

// Runs the tests with a core application and an event loop but no GUI.
QTEST_GUILESS_MAIN(ExitApiTest)
#include "test_exit_api.moc"
