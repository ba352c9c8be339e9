/*
 * Drives the exit API's network-eligibility path against two scripted local HTTP servers: m_info
 * answers the public-address lookup, and m_relay takes the lookup as a report and returns a
 * verdict. Every case gets fresh servers and a fresh API from init, so request counts start at
 * zero. A settable clock moves time instantly, which lets the cached verdict's lifetime be tested
 * without waiting. The cases check the request shapes and the escaping of looked-up addresses.
 * They also check which lookup failures collapse into failedLookup, that the location always comes
 * from the lookup, caching and clearing, proxy bypass, and that no connection is left open.
 */
#include "core/errors.h"
#include "services/exit_api.h"
#include "support/loopback_name.h"
#include "support/run_task.h"
#include "support/test_http_server.h"
#include "support/planted_platform_roots.h"
#include "support/test_assets.h"

#include <QNetworkProxy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

using namespace orvex;
using namespace orvex::test;
using namespace std::chrono_literals;

namespace {

// A clock the test sets to any time, also backwards.
class SettableClock final : public Clock
{
public:
    // Returns only the time the test has set; it changes only through shift, never by itself.
    QDateTime now() const override { return m_now; }
    // Sleeping completes at once, so any wait inside the API costs no real time.
    QCoro::Task<> sleep(std::chrono::milliseconds) override { co_return; }
    // The interval and callback are dropped, so this clock never runs anything periodically.
    std::unique_ptr<PeriodicTimer> startPeriodic(std::chrono::milliseconds, std::function<void()>) override
    {
        return std::make_unique<PeriodicTimer>();
    }
    // A negative duration moves the clock backwards, which the "clock set back" row of
    // cacheLifetime relies on.
    void shift(std::chrono::milliseconds by) { m_now = m_now.addMSecs(by.count()); }

private:
    // A fixed starting moment keeps every run's timestamps the same.
    QDateTime m_now{QDate(2026, 3, 1), QTime(9, 30)};
};

QCoro::Task<QString> fixedVersion()
{
    co_return QStringLiteral("1.8.6");
}

// The machine identifier the API is given; the report must carry it in the x-orvexproxy-machine
// header, and the lookup must not.
QCoro::Task<QString> fixedMachine()
{
    co_return QStringLiteral("m-1");
}

// Compared byte for byte with each lookup's query string, so the field order must match what the
// API sends.
const QByteArray kFields = "fields=status,message,query,mobile,proxy,hosting,isp,country,countryCode,city";

// Builds a successful lookup answer with a fixed address, provider and place. flags is spliced in
// raw after the trailing comma, so it must be one or more comma-separated members with no leading
// comma. An empty flags value would leave invalid JSON.
QByteArray lookupAnswer(const QByteArray &flags)
{
    return R"({"status":"success","query":"203.0.113.7","isp":"Example Net","country":"Germany",)"
           R"("countryCode":"DE","city":"Berlin",)"
           + flags + "}";
}

// All three flags false; the verdict rows and sentBody show the client classifies this as
// "Residential".
const QByteArray kResidential = lookupAnswer(R"("mobile":false,"proxy":false,"hosting":false)");
// The relay's default answer: eligible, with a null reason.
const QByteArray kVerdict =
    R"({"eligible":true,"public_ip":"203.0.113.7","connection_type":"Residential","reason":null,"isp":"Example Net"})";

} // namespace

class NetworkEligibilityTest : public QObject
{
    Q_OBJECT

private:
    // Issues the relay server's TLS identity; m_assets is built from its PEM so that the API
    // accepts that server.
    TestCertificateAuthority m_ca;
    // The lookup client trusts the platform's roots; reading the host's whole
    // store for every case made this test slow enough to time out under load.
    PlantedPlatformRoots m_platformRoots{m_ca};
    std::unique_ptr<TestAssetBundle> m_assets;
    SettableClock m_clock;
    // Serves over TLS with an identity from m_ca; m_info below is plain HTTP.
    std::unique_ptr<TestHttpServer> m_relay;
    std::unique_ptr<TestHttpServer> m_info;
    std::unique_ptr<OrvexExitApi> m_api;

    // The 300 ms timeouts let the stalled rows fail well inside runTask's 10 s bound. The
    // 4096-byte ceiling is what the "larger than the ceiling" row exceeds.
    static ExitApiDurations shortDurations()
    {
        ExitApiDurations durations;
        durations.connectTimeout = 300ms;
        durations.headTimeout = 300ms;
        durations.lookupAnswer.maxBytes = 4096;
        durations.lookupAnswer.transferTimeout = 300ms;
        return durations;
    }

    // Only the lookup address varies, so cases can aim the lookup at a closed port, a raw socket
    // or a named host while reports still go to m_relay.
    std::unique_ptr<OrvexExitApi> makeApi(const QString &infoBaseUrl)
    {
        return std::make_unique<OrvexExitApi>(m_relay->baseUrl(), *m_assets, fixedVersion, fixedMachine, m_clock,
                                              infoBaseUrl, shortDurations());
    }

    // The full path: a lookup, then a report carrying the token, with the result cached.
    NetworkEligibility eligibility(const QString &token = QStringLiteral("ct"))
    {
        return runTask(m_api->networkEligibility(token), 10s);
    }

private slots:
    // Built once for the whole run, since the CA does not change between cases.
    void initTestCase() { m_assets = std::make_unique<TestAssetBundle>(m_ca.caPem()); }

    void init()
    {
        m_relay = std::make_unique<TestHttpServer>(m_ca.issueServerIdentity());
        m_info = std::make_unique<TestHttpServer>();
        m_relay->respondWith(ScriptedResponse::json(200, kVerdict));
        m_info->respondWith(ScriptedResponse::json(200, kResidential));
        m_api = makeApi(m_info->baseUrl());
    }

    // The API is closed and destroyed before the servers it talks to are torn down.
    void cleanup()
    {
        runTask(m_api->close());
        m_api.reset();
        m_relay.reset();
        m_info.reset();
    }

    // lookupNetwork on its own classifies a mobile network and never touches the relay. Calling it
    // twice makes two requests, so it does not cache. The loop checks that neither the bearer
    // token nor the machine header reaches the lookup service.
    void looksUpOwnNetwork()
    {
        m_info->respondWith(ScriptedResponse::json(200, lookupAnswer(R"("mobile":true,"proxy":false)")));
        const NetworkEligibility first = runTask(m_api->lookupNetwork(), 10s);
        QVERIFY(first.eligible);
        QCOMPARE(first.connectionType, QStringLiteral("Mobile"));
        QCOMPARE(first.publicIp, QStringLiteral("203.0.113.7"));
        QCOMPARE(first.city, QStringLiteral("Berlin"));
        // Neither cached nor reported.
        runTask(m_api->lookupNetwork(), 10s);
        QCOMPARE(m_info->requests().size(), 2);
        QVERIFY(m_relay->requests().isEmpty());
        for (const RecordedRequest &request : m_info->requests()) {
            QCOMPARE(request.method, QByteArray("GET"));
            QCOMPARE(request.target, "/json/?" + kFields);
            QCOMPARE(request.header("accept"), QByteArray("application/json"));
            QVERIFY(!request.hasHeader("authorization"));
            QVERIFY(!request.hasHeader("x-orvexproxy-machine"));
        }
    }

    // Each address must become exactly one percent-encoded path segment, so colons, '%', '/',
    // space, '?' and '#' are escaped. For example "fe80::1%eth0" becomes "fe80%3A%3A1%25eth0".
    void addressIsOnePathSegment_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<QByteArray>("segment");
        QTest::newRow("IPv4") << QStringLiteral("198.51.100.23") << QByteArray("198.51.100.23");
        QTest::newRow("IPv6") << QStringLiteral("2001:db8::1") << QByteArray("2001%3Adb8%3A%3A1");
        QTest::newRow("IPv6 with zone") << QStringLiteral("fe80::1%eth0") << QByteArray("fe80%3A%3A1%25eth0");
        QTest::newRow("separators") << QStringLiteral("a/b c?d#e") << QByteArray("a%2Fb%20c%3Fd%23e");
    }

    void addressIsOnePathSegment()
    {
        QFETCH(QString, address);
        QFETCH(QByteArray, segment);
        // hosting true makes the result "Data center" and ineligible.
        Json object = Json::parse(R"({"status":"success","hosting":true,"isp":"Cloud Co","country":"Ireland",)"
                                  R"("countryCode":"IE","city":"Dublin"})");
        // The answer echoes the asked address as query, so the result's publicIp shows which field
        // it comes from.
        object["query"] = json::toStd(address);
        const QByteArray answer = json::dump(object);
        m_info->respondWith(ScriptedResponse::json(200, answer));
        const NetworkEligibility result = runTask(m_api->lookupAddress(address), 10s);
        QCOMPARE(m_info->requests().size(), 1);
        QCOMPARE(m_info->requests().first().target, "/json/" + segment + "?" + kFields);
        QCOMPARE(result.publicIp, address);
        QCOMPARE(result.connectionType, QStringLiteral("Data center"));
        QVERIFY(!result.eligible);
        QCOMPARE(result.countryCode, QStringLiteral("IE"));
    }

    // Every row must come out as failedLookup. Only status 200 counts, so 201 fails too. A
    // redirect is not followed; its target port 9 has no server. Arrays, invalid UTF-8, "fail", a
    // missing query and a numeric isp all fail, as does an answer that never comes within the
    // short timeouts.
    void failedLookups_data()
    {
        QTest::addColumn<ScriptedResponse>("answer");
        ScriptedResponse stalled = ScriptedResponse::json(200, kResidential);
        stalled.stall = true;
        QTest::newRow("status 500") << ScriptedResponse::json(500, kResidential);
        QTest::newRow("status 429") << ScriptedResponse::json(429, kResidential);
        QTest::newRow("status 201") << ScriptedResponse::json(201, kResidential);
        QTest::newRow("redirect") << ScriptedResponse::redirect(QUrl(QStringLiteral("http://127.0.0.1:9/json/")));
        QTest::newRow("not JSON") << ScriptedResponse::json(200, "<html>rate limited</html>");
        QTest::newRow("JSON array") << ScriptedResponse::json(200, "[" + kResidential + "]");
        QTest::newRow("invalid UTF-8") << ScriptedResponse::json(200, lookupAnswer("\"x\":\"\xc0\xaf\""));
        QTest::newRow("status fail")
            << ScriptedResponse::json(200, R"({"status":"fail","message":"private range","query":"10.1.1.1"})");
        QTest::newRow("success without query")
            << ScriptedResponse::json(200, R"({"status":"success","isp":"Example Net","country":"Germany"})");
        // Swaps the provider's string for the number 17 and leaves the JSON otherwise valid.
        QTest::newRow("isp as number") << ScriptedResponse::json(200, lookupAnswer(R"("x":1)").replace(
                                                                         "\"Example Net\"", "17"));
        QTest::newRow("no answer in time") << stalled;
        // Valid answers but for their size or pace.
        QByteArray padded = kResidential;
        // Whitespace after the opening brace keeps the JSON valid but makes the body larger than
        // maxBytes (4096).
        padded.insert(1, QByteArray(4096, ' '));
        QTest::newRow("larger than the ceiling") << ScriptedResponse::json(200, padded);
        ScriptedResponse stopped = ScriptedResponse::json(200, kResidential);
        // A valid answer whose body stops partway must still fail within the shortDurations
        // bounds.
        stopped.stallBodyAfter = 20;
        QTest::newRow("the body stops coming") << stopped;
    }

    // Both entry points, the machine's own network and a given address, must share the same
    // failure handling.
    void failedLookups()
    {
        QFETCH(ScriptedResponse, answer);
        m_info->respondWith(answer);
        QCOMPARE(runTask(m_api->lookupNetwork(), 10s), NetworkEligibility::failedLookup());
        QCOMPARE(runTask(m_api->lookupAddress(QStringLiteral("203.0.113.7")), 10s),
                 NetworkEligibility::failedLookup());
    }

    // The port is bound and then released as probe leaves scope, so the lookup is pointed at a
    // local port with nothing listening.
    void unreachableServiceIsFailedLookup()
    {
        quint16 freePort = 0;
        {
            QTcpServer probe;
            QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
            freePort = probe.serverPort();
        }
        auto api = makeApi(QStringLiteral("http://127.0.0.1:%1").arg(freePort));
        QCOMPARE(runTask(api->lookupNetwork(), 10s), NetworkEligibility::failedLookup());
        // A failed lookup is not reported: nothing to tell the relay.
        QCOMPARE(runTask(api->networkEligibility(QStringLiteral("ct")), 10s), NetworkEligibility::failedLookup());
        QVERIFY(m_relay->requests().isEmpty());
    }

    // The relay's verdict overrides eligibility, connection type, reason and provider, while
    // sentBody holds the client's own classification. Row one reports Residential and gets
    // Business, refused. Row two reports Data center (hosting wins over mobile) and gets Mobile,
    // accepted.
    void reportsLookupAndKeepsItsLocation_data()
    {
        QTest::addColumn<QByteArray>("flags");
        QTest::addColumn<QByteArray>("sentBody");
        QTest::addColumn<QByteArray>("verdict");
        QTest::addColumn<bool>("eligible");
        QTest::addColumn<QString>("connectionType");
        QTest::addColumn<QString>("reason");

        QTest::newRow("relay refuses a residential network")
            << QByteArray(R"("mobile":false,"proxy":false,"hosting":false)")
            << QByteArray(R"({"public_ip":"203.0.113.7","isp":"Example Net","connection_type":"Residential",)"
                          R"("eligible":true})")
            << QByteArray(R"({"eligible":false,"public_ip":"203.0.113.7","connection_type":"Business",)"
                          R"("reason":"Office networks cannot share.","isp":"Example Business",)"
                          R"("city":"Elsewhere","country":"Nowhere"})")
            << false << QStringLiteral("Business") << QStringLiteral("Office networks cannot share.");
        QTest::newRow("relay accepts a data center")
            << QByteArray(R"("mobile":true,"hosting":true)")
            << QByteArray(R"({"public_ip":"203.0.113.7","isp":"Example Net","connection_type":"Data center",)"
                          R"("eligible":false})")
            << QByteArray(R"({"eligible":true,"public_ip":"203.0.113.7","connection_type":"Mobile",)"
                          R"("isp":"Example Business"})")
            << true << QStringLiteral("Mobile") << QString();
    }

    // The token "  ct-7 \n" is sent as "Bearer ct-7", so the API trims it. The relay answers 201,
    // which is accepted here although the lookup rejects it.
    void reportsLookupAndKeepsItsLocation()
    {
        QFETCH(QByteArray, flags);
        QFETCH(QByteArray, sentBody);
        QFETCH(QByteArray, verdict);
        QFETCH(bool, eligible);
        QFETCH(QString, connectionType);
        QFETCH(QString, reason);
        m_info->respondWith(ScriptedResponse::json(200, lookupAnswer(flags)));
        m_relay->respondWith(ScriptedResponse::json(201, verdict));

        const NetworkEligibility result = eligibility(QStringLiteral("  ct-7 \n"));
        QCOMPARE(result.eligible, eligible);
        QCOMPARE(result.connectionType, connectionType);
        QCOMPARE(result.reason, reason);
        QCOMPARE(result.publicIp, QStringLiteral("203.0.113.7"));
        // The provider name is the relay's, unlike the location just below.
        QCOMPARE(result.isp, QStringLiteral("Example Business"));
        // The place is the lookup's, whatever the relay says.
        QCOMPARE(result.city, QStringLiteral("Berlin"));
        QCOMPARE(result.country, QStringLiteral("Germany"));
        QCOMPARE(result.countryCode, QStringLiteral("DE"));

        QCOMPARE(m_relay->requests().size(), 1);
        const RecordedRequest &report = m_relay->requests().first();
        QCOMPARE(report.method, QByteArray("POST"));
        QCOMPARE(report.target, QByteArray("/v1/network/report"));
        QCOMPARE(report.body, sentBody);
        QCOMPARE(report.header("authorization"), QByteArray("Bearer ct-7"));
        QCOMPARE(report.header("x-orvexproxy-machine"), QByteArray("m-1"));
    }

    // fresh means a new lookup and report are made. Anything under 600000 ms is served from cache;
    // exactly ten minutes refreshes. A negative elapsed time also refreshes, so a clock moved
    // backwards never extends a cached verdict.
    void cacheLifetime_data()
    {
        QTest::addColumn<qint64>("elapsedMs");
        QTest::addColumn<bool>("fresh");
        QTest::newRow("at once") << qint64(0) << false;
        QTest::newRow("just under ten minutes") << qint64(10 * 60 * 1000 - 1) << false;
        QTest::newRow("ten minutes") << qint64(10 * 60 * 1000) << true;
        QTest::newRow("two hours") << qint64(2 * 60 * 60 * 1000) << true;
        QTest::newRow("clock set back") << qint64(-60 * 1000) << true;
    }

    void cacheLifetime()
    {
        QFETCH(qint64, elapsedMs);
        QFETCH(bool, fresh);
        const NetworkEligibility first = eligibility();
        QVERIFY(first.eligible);
        QCOMPARE(m_info->requests().size(), 1);
        QCOMPARE(m_relay->requests().size(), 1);

        // The next answers differ, so a cached result shows.
        m_info->respondWith(ScriptedResponse::json(200, lookupAnswer(R"("proxy":true)")));
        m_relay->respondWith(ScriptedResponse::json(
            200, R"({"eligible":false,"public_ip":"203.0.113.7","connection_type":"Proxy","reason":"No."})"));
        // Shifted only after the first call, so the cached entry carries the original time.
        m_clock.shift(std::chrono::milliseconds(elapsedMs));
        const NetworkEligibility second = eligibility();
        // One request each means the second call was served from cache; two means it went out
        // again.
        const int expectedRequests = fresh ? 2 : 1;
        QCOMPARE(m_info->requests().size(), expectedRequests);
        QCOMPARE(m_relay->requests().size(), expectedRequests);
        if (fresh) {
            QVERIFY(!second.eligible);
            QCOMPARE(second.connectionType, QStringLiteral("Proxy"));
        } else {
            QCOMPARE(second, first);
            // Serving the cached verdict leaves it intact for the next call.
            QCOMPARE(eligibility(), first);
        }
    }

    // The 0 rows fail without an HTTP status from the relay: either the exception reports status
    // 0, or it is some other AppError.
    void failedReportCachesNothing_data()
    {
        QTest::addColumn<ScriptedResponse>("answer");
        QTest::addColumn<int>("status");   // 0: not a relay answer
        ScriptedResponse stalled = ScriptedResponse::json(200, kVerdict);
        stalled.stall = true;
        QTest::newRow("401") << ScriptedResponse::json(401, R"({"error":"Unknown device.","code":"unauthorized"})")
                             << 401;
        QTest::newRow("426") << ScriptedResponse::json(426, R"({"error":"Update required."})") << 426;
        QTest::newRow("no answer in time") << stalled << 0;
        QTest::newRow("answer not JSON") << ScriptedResponse::json(200, "ok") << 0;
    }

    // After any kind of report failure nothing is cached, so the retry repeats both the lookup and
    // the report: two requests on each server.
    void failedReportCachesNothing()
    {
        QFETCH(ScriptedResponse, answer);
        QFETCH(int, status);
        m_relay->respondWith(answer);
        try {
            eligibility();
            QFAIL("expected the report to fail");
        } catch (const RelayApiException &error) {
            QCOMPARE(error.statusCode(), status);
        } catch (const AppError &error) {
            QVERIFY2(status == 0, qPrintable(error.displayText()));
        }
        // The relay now answers normally while the lookup still gives the residential answer, so
        // the retry can succeed.
        m_relay->respondWith(ScriptedResponse::json(200, kVerdict));
        const NetworkEligibility retried = eligibility();
        QVERIFY(retried.eligible);
        QCOMPARE(m_info->requests().size(), 2);
        QCOMPARE(m_relay->requests().size(), 2);
    }

    // Unlike a failed report, a failed lookup is cached. The second call returns failedLookup with
    // the good answer waiting, and no new request goes out. Clearing the cache lets the lookup and
    // then the first report run.
    void failedLookupIsCached()
    {
        m_info->respondWith(ScriptedResponse::json(503, "{}"));
        QCOMPARE(eligibility(), NetworkEligibility::failedLookup());
        m_info->respondWith(ScriptedResponse::json(200, kResidential));
        QCOMPARE(eligibility(), NetworkEligibility::failedLookup());
        QCOMPARE(m_info->requests().size(), 1);
        QVERIFY(m_relay->requests().isEmpty());

        m_api->clearCachedEligibility();
        QVERIFY(eligibility().eligible);
        QCOMPARE(m_info->requests().size(), 2);
        QCOMPARE(m_relay->requests().size(), 1);
    }

    // Two calls inside the cache lifetime make one lookup; after clearing, a second lookup and a
    // second report follow.
    void clearingTheCacheLooksUpAndReportsAgain()
    {
        eligibility();
        eligibility();
        QCOMPARE(m_info->requests().size(), 1);
        m_api->clearCachedEligibility();
        eligibility();
        QCOMPARE(m_info->requests().size(), 2);
        QCOMPARE(m_relay->requests().size(), 2);
    }

    // Uses a host name that resolves to a loopback address other than "localhost". The application
    // proxy points at a listening trap socket. The lookup must reach the service directly and
    // leave the trap without pending connections.
    void lookupIgnoresProxySettings()
    {
        const std::optional<LoopbackName> host = loopbackHostName();
        QVERIFY2(hostNameAsArranged(host), "the host name does not resolve to the arranged address");
        if (!host)
            QSKIP("needs a host name other than localhost that resolves to a loopback address");
        // The information service where the name leads.
        TestHttpServer info(std::nullopt, host->address);
        info.respondWith(ScriptedResponse::json(200, kResidential));
        QTcpServer trap;
        QVERIFY(trap.listen(QHostAddress::LocalHost, 0));
        // Any request routed through the proxy would show up as a pending connection on trap.
        QNetworkProxy::setApplicationProxy(
            QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), trap.serverPort()));
        auto api = makeApi(QStringLiteral("http://%1:%2").arg(host->name).arg(info.port()));
        const NetworkEligibility result = runTask(api->lookupNetwork(), 10s);
        // Reset before the checks, since a failing QCOMPARE returns early and would otherwise
        // leave the proxy set for later cases.
        QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::NoProxy));
        QCOMPARE(result.publicIp, QStringLiteral("203.0.113.7"));
        QCOMPARE(info.requests().size(), 1);
        QVERIFY(!trap.hasPendingConnections());
    }

    // A raw server answers with keep-alive and records the socket's disconnect. The client must
    // close the connection itself within 5 s after the lookup.
    void lookupLeavesNoConnectionOpen()
    {
        // Answers with a kept-alive connection and watches whether the client lets it go.
        QTcpServer service;
        QVERIFY(service.listen(QHostAddress::LocalHost, 0));
        // QPointer because the accepted socket belongs to the server and may be deleted before the
        // lambdas stop using it.
        QPointer<QTcpSocket> peer;
        bool peerClosed = false;
        connect(&service, &QTcpServer::newConnection, this, [&] {
            peer = service.nextPendingConnection();
            connect(peer, &QTcpSocket::disconnected, this, [&] { peerClosed = true; });
            connect(peer, &QTcpSocket::readyRead, this, [&] {
                // Answers only once the blank line ending the request head arrives; the GET has no
                // body to wait for.
                if (!peer->readAll().contains("\r\n\r\n"))
                    return;
                peer->write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: keep-alive\r\n"
                            "Content-Length: "
                            + QByteArray::number(kResidential.size()) + "\r\n\r\n" + kResidential);
            });
        });
        auto api = makeApi(QStringLiteral("http://127.0.0.1:%1").arg(service.serverPort()));
        QCOMPARE(runTask(api->lookupNetwork(), 10s).publicIp, QStringLiteral("203.0.113.7"));
        QVERIFY(waitUntil([&] { return peerClosed; }, 5s));
    }
};

QTEST_GUILESS_MAIN(NetworkEligibilityTest)
#include "test_network_eligibility.moc"
