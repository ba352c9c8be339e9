#include "core/errors.h"
#include "net/http_client.h"
#include "support/file_open_watch.h"
#include "support/planted_platform_roots.h"
#include "support/run_task.h"
#include "support/test_http_server.h"

#include <QTcpServer>
#include <QtTest>

using namespace orvex;
using namespace orvex::test;
using namespace std::chrono_literals;

class HttpClientTest : public QObject
{
    Q_OBJECT

private:
    TestCertificateAuthority m_ca;
    TestCertificateAuthority m_otherCa{QStringLiteral("Unrelated CA")};

    HttpClientOptions trusting(const TestCertificateAuthority &ca)
    {
        HttpClientOptions options;
        options.trustedRoots = HttpClient::certificatesFromPem(ca.caPem());
        return options;
    }

    static QCoro::Task<QPair<int, QByteArray>> fetch(HttpClient &client, HttpRequest request)
    {
        auto response = co_await client.send(std::move(request));
        const int status = response->status();
        co_return qMakePair(status, co_await response->readAll());
    }

private slots:
    void peerMustLeadToTheRequiredAnchor_data()
    {
        QTest::addColumn<bool>("signedByAnchor");
        QTest::newRow("signed by the anchor") << true;
        QTest::newRow("signed by another root the backend trusts") << false;
    }

    void peerMustLeadToTheRequiredAnchor()
    {
        QFETCH(bool, signedByAnchor);
        TestHttpServer server(signedByAnchor ? m_ca.issueServerIdentity() : m_otherCa.issueServerIdentity());
        server.respondWith(ScriptedResponse::json(200, "{}"));
        // A backend that trusts more than it was told, as some do.
        HttpClientOptions options = trusting(m_ca);
        options.trustedRoots += HttpClient::certificatesFromPem(m_otherCa.caPem());
        options.requiredAnchors = HttpClient::certificatesFromPem(m_ca.caPem());
        HttpClient client(options);
        HttpRequest request;
        request.url = server.url(QStringLiteral("/"));
        if (signedByAnchor) {
            QCOMPARE(runTask(fetch(client, request)).first, 200);
        } else {
            QVERIFY_THROWS_EXCEPTION(TlsError, runTask(fetch(client, request)));
            QVERIFY(server.requests().isEmpty());
        }
    }

    void sendsHeadersInOrderAndReadsBody()
    {
        TestHttpServer server(m_ca.issueServerIdentity());
        server.respondWith(ScriptedResponse::json(201, R"({"ok":true})"));
        HttpClient client(trusting(m_ca));
        HttpRequest request;
        request.method = "POST";
        request.url = server.url(QStringLiteral("/v1/thing?x=1"));
        request.headers = {{"authorization", "Bearer t"}, {"content-type", "application/json; charset=utf-8"},
                           {"accept", "application/json"}};
        request.body = R"({"a":1})";
        const auto [status, body] = runTask(fetch(client, request));
        QCOMPARE(status, 201);
        QCOMPARE(body, QByteArray(R"({"ok":true})"));
        QCOMPARE(server.requests().size(), 1);
        const RecordedRequest &recorded = server.requests().first();
        QCOMPARE(recorded.method, QByteArray("POST"));
        QCOMPARE(recorded.target, QByteArray("/v1/thing?x=1"));
        QCOMPARE(recorded.body, QByteArray(R"({"a":1})"));
        const QList<QByteArray> names = recorded.headerNames();
        QVERIFY(names.indexOf("authorization") < names.indexOf("content-type"));
        QVERIFY(names.indexOf("content-type") < names.indexOf("accept"));
    }

    // Reading the platform's roots takes a few hundred milliseconds: a plain
    // HTTP request (the network lookup) must not pay for it, a TLS one reads them.
    void platformRootsAreReadOnlyForTls()
    {
        TestHttpServer plain;
        plain.respondWith(ScriptedResponse::json(200, "{}"));
        TestHttpServer secure(m_ca.issueServerIdentity());
        secure.respondWith(ScriptedResponse::json(200, "{}"));
        const PlantedPlatformRoots planted(m_ca);
        FileOpenWatch reads(QFileInfo(m_ca.caFile()).absolutePath());
        QVERIFY(reads.watching());
        HttpClientOptions options;
        options.trustPlatformRoots = true;
        HttpClient client(options);

        HttpRequest request;
        request.url = plain.url(QStringLiteral("/"));
        QCOMPARE(runTask(fetch(client, request)).first, 200);
        QVERIFY(!reads.opened().contains(QStringLiteral("ca.pem")));

        request.url = secure.url(QStringLiteral("/"));
        QCOMPARE(runTask(fetch(client, request)).first, 200);
        QVERIFY(reads.opened().contains(QStringLiteral("ca.pem")));
    }

    void refusesCertificateOfUnrelatedAuthority()
    {
        TestHttpServer server(m_otherCa.issueServerIdentity());
        HttpClient client(trusting(m_ca));
        HttpRequest request;
        request.url = server.url(QStringLiteral("/"));
        QVERIFY_THROWS_EXCEPTION(TlsError, runTask(fetch(client, request)));
        QVERIFY(server.requests().isEmpty());
    }

    void slowHeadTimesOut()
    {
        TestHttpServer server(m_ca.issueServerIdentity());
        ScriptedResponse slow = ScriptedResponse::json(200, "{}");
        slow.stall = true;
        server.respondWith(slow);
        HttpClient client(trusting(m_ca));
        HttpRequest request;
        request.url = server.url(QStringLiteral("/"));
        request.headTimeout = 200ms;
        QVERIFY_THROWS_EXCEPTION(TimeoutError, runTask(fetch(client, request)));
    }

    void refusedConnectionIsSocketError()
    {
        quint16 freePort = 0;
        {
            QTcpServer probe;
            QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
            freePort = probe.serverPort();
        }
        HttpClient client(trusting(m_ca));
        HttpRequest request;
        request.url = QUrl(QStringLiteral("https://127.0.0.1:%1/").arg(freePort));
        try {
            runTask(fetch(client, request));
            QFAIL("expected a socket error");
        } catch (const SocketError &error) {
            QVERIFY(!error.osMessage().trimmed().isEmpty());
        }
    }

    void followsRedirectsAndReportsEveryHop()
    {
        TestHttpServer plain;
        TestHttpServer secure(m_ca.issueServerIdentity());
        plain.respondWith(ScriptedResponse::redirect(secure.url(QStringLiteral("/final"))));
        secure.setHandler([&](const RecordedRequest &request) {
            if (request.target == "/start")
                return ScriptedResponse::redirect(plain.url(QStringLiteral("/hop")));
            return ScriptedResponse::json(200, "done");
        });
        HttpClient client(trusting(m_ca));
        HttpRequest request;
        request.url = secure.url(QStringLiteral("/start"));
        request.followRedirects = true;
        auto fetchWithRedirects = [&]() -> QCoro::Task<QList<QUrl>> {
            auto response = co_await client.send(request);
            co_await response->discard();
            co_return response->redirects();
        };
        const QList<QUrl> hops = runTask(fetchWithRedirects());
        QCOMPARE(hops.size(), 2);
        QCOMPARE(hops.at(0).scheme(), QStringLiteral("http"));
        QCOMPARE(hops.at(1).scheme(), QStringLiteral("https"));
    }

    void closeAbortsAndRefusesFurtherRequests()
    {
        TestHttpServer server(m_ca.issueServerIdentity());
        HttpClient client(trusting(m_ca));
        client.close();
        HttpRequest request;
        request.url = server.url(QStringLiteral("/"));
        QVERIFY_THROWS_EXCEPTION(StateError, runTask(fetch(client, request)));
    }
};

QTEST_GUILESS_MAIN(HttpClientTest)
#include "test_http_client.moc"
