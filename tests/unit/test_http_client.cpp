/*
 * Tests the HTTP client against local test servers: certificate checks with required anchors,
 * header order, when platform roots are loaded, timeouts, socket errors, redirects, body limits,
 * discarding and closing. Most slots build a TestHttpServer with an identity from one of two test
 * authorities, script its answer, and run a single request through the shared fetch helper with
 * runTask. Failures are checked by the exception type that escapes runTask, and often by the
 * error's display text. TricklingServer is the one hand-written server, used where bytes must keep
 * arriving without the body ever finishing.
 */
#include "core/errors.h"
#include "net/http_client.h"
#include "support/file_open_watch.h"
#include "support/planted_platform_roots.h"
#include "support/run_task.h"
#include "support/test_http_server.h"

#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QtTest>

using namespace orvex;
using namespace orvex::test;
using namespace std::chrono_literals;

namespace {

// A plain HTTP server that declares a long body and then sends it one byte
// every few milliseconds: never silent for long, never finished in time.
class TricklingServer
{
public:
    // Listens on a port the system picks, and aborts the whole test run if it cannot.
    TricklingServer()
    {
        if (!m_server.listen(QHostAddress::LocalHost, 0))
            qFatal("the trickling server cannot listen");
        QObject::connect(&m_server, &QTcpServer::newConnection, &m_server, [this] {
            // The timer is parented to the socket, so it is destroyed with the socket.
            QPointer<QTcpSocket> socket = m_server.nextPendingConnection();
            auto *timer = new QTimer(socket);
            QObject::connect(socket, &QTcpSocket::readyRead, timer, [socket, timer] {
                // Only a read chunk that holds the end of the request head starts the reply, and
                // only once: after that the timer is active and later reads are ignored.
                if (!socket->readAll().contains("\r\n\r\n") || timer->isActive())
                    return;
                // 100000 bytes at one byte per 10 ms would take about 1000 s, far longer than any
                // deadline used here.
                socket->write("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n");
                timer->start(10);
            });
            // Each tick sends one byte, so the gap between bytes is about 10 ms and never reaches
            // a 200 ms idle limit.
            QObject::connect(timer, &QTimer::timeout, socket, [socket] { socket->write("x"); });
        });
    }
    // Plain HTTP on the loopback address at the port the listener was given.
    QUrl url() const { return QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(m_server.serverPort())); }

private:
    QTcpServer m_server;
};

} // namespace

class HttpClientTest : public QObject
{
    Q_OBJECT

private:
    // The authority most clients here trust; m_otherCa is a second, separate one the client trusts
    // only when told to.
    TestCertificateAuthority m_ca;
    TestCertificateAuthority m_otherCa{QStringLiteral("Unrelated CA")};

    // Options whose trusted roots hold only the given authority's certificate; every other option
    // keeps its default.
    HttpClientOptions trusting(const TestCertificateAuthority &ca)
    {
        HttpClientOptions options;
        options.trustedRoots = HttpClient::certificatesFromPem(ca.caPem());
        return options;
    }

    // The status is taken once the head has arrived, then the body is read whole; any error from
    // send or readAll escapes as an exception through runTask.
    static QCoro::Task<QPair<int, QByteArray>> fetch(HttpClient &client, HttpRequest request)
    {
        auto response = co_await client.send(std::move(request));
        const int status = response->status();
        co_return qMakePair(status, co_await response->readAll());
    }

private slots:
    void peerMustLeadToTheRequiredAnchor_data()
    {
        QTest::addColumn<QString>("server");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("signed by the anchor") << "anchor" << true;
        QTest::newRow("signed by another root the backend trusts") << "other" << false;
        // Anyone can send the public anchor certificate along with a chain of their own.
        QTest::newRow("another root's chain with the anchor appended") << "other with anchor" << false;
    }

    void peerMustLeadToTheRequiredAnchor()
    {
        QFETCH(QString, server);
        QFETCH(bool, accepted);
        // Only the "anchor" row gets a certificate from m_ca; the other two rows use m_otherCa.
        ServerIdentity identity = server == QLatin1String("anchor") ? m_ca.issueServerIdentity()
                                                                    : m_otherCa.issueServerIdentity();
        if (server == QLatin1String("other with anchor"))
            identity.chain = {m_otherCa.caCertificate(), m_ca.caCertificate()};
        TestHttpServer https(identity);
        https.respondWith(ScriptedResponse::json(200, "{}"));
        // A backend that trusts more than it was told, as some do.
        HttpClientOptions options = trusting(m_ca);
        // Both authorities are trusted roots, but only m_ca is a required anchor, so a chain that
        // validates through m_otherCa alone must still be refused.
        options.trustedRoots += HttpClient::certificatesFromPem(m_otherCa.caPem());
        options.requiredAnchors = HttpClient::certificatesFromPem(m_ca.caPem());
        HttpClient client(options);
        HttpRequest request;
        request.url = https.url(QStringLiteral("/"));
        if (accepted) {
            QCOMPARE(runTask(fetch(client, request)).first, 200);
        } else {
            QVERIFY_THROWS_EXCEPTION(TlsError, runTask(fetch(client, request)));
            // No request was recorded, so the refusal happened before any request reached the
            // server.
            QVERIFY(https.requests().isEmpty());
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
        // Headers must reach the server in the order given in the request.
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
        // Watches file opens in the directory of the CA's file; the checks look for the name
        // "ca.pem" being opened there.
        FileOpenWatch reads(QFileInfo(m_ca.caFile()).absolutePath());
        QVERIFY(reads.watching());
        HttpClientOptions options;
        options.trustPlatformRoots = true;
        // No trusted roots are set, so the TLS request can only succeed through the platform
        // roots.
        HttpClient client(options);

        HttpRequest request;
        request.url = plain.url(QStringLiteral("/"));
        QCOMPARE(runTask(fetch(client, request)).first, 200);
        // The plain request runs first, so any open of ca.pem seen later comes from the TLS
        // request.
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
        // The handshake fails before any request reaches the server.
        QVERIFY(server.requests().isEmpty());
    }

    void slowHeadTimesOut()
    {
        TestHttpServer server(m_ca.issueServerIdentity());
        ScriptedResponse slow = ScriptedResponse::json(200, "{}");
        // With stall set, the head never arrives, so the 200 ms head timeout must end the request.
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
            // The probe is destroyed at the end of this block, so nothing listens on freePort when
            // the client connects.
            freePort = probe.serverPort();
        }
        HttpClient client(trusting(m_ca));
        HttpRequest request;
        request.url = QUrl(QStringLiteral("https://127.0.0.1:%1/").arg(freePort));
        try {
            runTask(fetch(client, request));
            QFAIL("expected a socket error");
        } catch (const SocketError &error) {
            // The error must carry the operating system's message, not an empty one.
            QVERIFY(!error.osMessage().trimmed().isEmpty());
        }
    }

    void followsRedirectsAndReportsEveryHop()
    {
        TestHttpServer plain;
        TestHttpServer secure(m_ca.issueServerIdentity());
        // The plain server answers any request with a redirect to the secure server's /final.
        plain.respondWith(ScriptedResponse::redirect(secure.url(QStringLiteral("/final"))));
        secure.setHandler([&](const RecordedRequest &request) {
            // Only /start redirects; any other target, here /final, gets the 200 answer.
            if (request.target == "/start")
                return ScriptedResponse::redirect(plain.url(QStringLiteral("/hop")));
            return ScriptedResponse::json(200, "done");
        });
        HttpClient client(trusting(m_ca));
        HttpRequest request;
        request.url = secure.url(QStringLiteral("/start"));
        request.followRedirects = true;
        // The chain runs secure /start, then plain /hop, then secure /final; the body is discarded
        // so only the list of hops is returned.
        auto fetchWithRedirects = [&]() -> QCoro::Task<QList<QUrl>> {
            auto response = co_await client.send(request);
            co_await response->discard();
            co_return response->redirects();
        };
        const QList<QUrl> hops = runTask(fetchWithRedirects());
        // Two hops are reported, in order: first the http URL, then the https one, so an
        // https-to-http redirect is followed too.
        QCOMPARE(hops.size(), 2);
        QCOMPARE(hops.at(0).scheme(), QStringLiteral("http"));
        QCOMPARE(hops.at(1).scheme(), QStringLiteral("https"));
    }

    void bodiesAreReadWithinTheirLimits_data()
    {
        QTest::addColumn<int>("bodySize");
        QTest::addColumn<bool>("declareLength");
        QTest::addColumn<int>("stallAfter");   // -1: the whole body is sent
        QTest::addColumn<QString>("what");
        QTest::addColumn<QString>("error");    // empty: the body is read whole

        // Each row runs with a 1024-byte ceiling, a 30 s transfer deadline and a 200 ms idle
        // limit, set in the test below.
        QTest::newRow("exactly the ceiling") << 1024 << true << -1 << "The test answer" << QString();
        QTest::newRow("one byte past the ceiling")
            << 1025 << true << -1 << "The test answer" << "FormatException: The test answer is larger than 1 KiB.";
        // Without a declared length, the ceiling must be enforced while the body is read, not from
        // the head.
        QTest::newRow("past the ceiling, no declared length")
            << 64 * 1024 << false << -1 << "The test answer" << "FormatException: The test answer is larger than 1 KiB.";
        // An empty description makes the message name the host instead.
        QTest::newRow("named by its host")
            << 2048 << true << -1 << "" << "FormatException: The answer from 127.0.0.1 is larger than 1 KiB.";
        // Ten bytes arrive, then nothing; the 200 ms idle limit ends the read long before the 30 s
        // deadline.
        QTest::newRow("the body stops coming")
            << 512 << true << 10 << "The test answer" << "TimeoutException: The test answer stopped arriving for 200 ms.";
    }

    void bodiesAreReadWithinTheirLimits()
    {
        QFETCH(int, bodySize);
        QFETCH(bool, declareLength);
        QFETCH(int, stallAfter);
        QFETCH(QString, what);
        QFETCH(QString, error);
        TestHttpServer server(m_ca.issueServerIdentity());
        ScriptedResponse answer;
        answer.body = QByteArray(bodySize, 'a');
        answer.declareLength = declareLength;
        // Only a non-negative stallAfter sets a stall point; -1 leaves the body to be sent whole.
        if (stallAfter >= 0)
            answer.stallBodyAfter = stallAfter;
        server.respondWith(answer);
        HttpClient client(trusting(m_ca));
        HttpRequest request;
        request.url = server.url(QStringLiteral("/"));
        // The fields are the byte ceiling, the transfer deadline, the idle limit and the
        // description used in error text.
        request.bodyLimits = BodyLimits{1024, 30s, 200ms, what};
        try {
            const auto [status, body] = runTask(fetch(client, request));
            // Reaching here means the body was read, which is right only for rows that expect no
            // error.
            QVERIFY2(error.isEmpty(), "the body was read past a limit");
            QCOMPARE(status, 200);
            QCOMPARE(body.size(), bodySize);
        } catch (const AppError &failure) {
            // A row that expected no error fails here too, since its empty text cannot match any
            // display text.
            QCOMPARE(failure.displayText(), error);
        }
    }

    // Bytes that keep coming do not extend the transfer deadline.
    void aTricklingBodyEndsAtTheTransferDeadline()
    {
        TricklingServer server;
        HttpClient client(HttpClientOptions{});
        HttpRequest request;
        request.url = server.url();
        // 1 << 20 is 1048576 bytes, more than the 100000 declared, so only the 300 ms deadline can
        // end the read; the 10 ms gaps never reach the 200 ms idle limit.
        request.bodyLimits = BodyLimits{1 << 20, 300ms, 200ms, QStringLiteral("The slow answer")};
        try {
            runTask(fetch(client, request));
            QFAIL("a body past its transfer deadline was read");
        } catch (const TimeoutError &failure) {
            // The message names the transfer deadline, not the idle limit.
            QCOMPARE(failure.displayText(), QStringLiteral("TimeoutException: The slow answer did not arrive within 300 ms."));
        }
    }

    // What is dropped need not arrive whole: past a limit it is left unread, without a failure.
    void discardingStopsQuietlyAtALimit()
    {
        TestHttpServer server(m_ca.issueServerIdentity());
        ScriptedResponse answer;
        answer.body = QByteArray(64 * 1024, 'a');
        answer.declareLength = false;
        server.respondWith(answer);
        HttpClient client(trusting(m_ca));
        HttpRequest request;
        request.url = server.url(QStringLiteral("/"));
        // No idle limit and no description; 64 KiB against a 1024-byte ceiling.
        request.bodyLimits = BodyLimits{1024, 30s, std::nullopt, QString()};
        auto discarded = [](HttpClient &target, HttpRequest sent) -> QCoro::Task<int> {
            auto response = co_await target.send(std::move(sent));
            co_await response->discard();
            co_return response->status();
        };
        // The status is still 200 even though the body went past its ceiling.
        QCOMPARE(runTask(discarded(client, request)), 200);
    }

    void closeAbortsAndRefusesFurtherRequests()
    {
        TestHttpServer server(m_ca.issueServerIdentity());
        HttpClient client(trusting(m_ca));
        // Closed before any request is sent, so the first send must fail with StateError.
        client.close();
        HttpRequest request;
        request.url = server.url(QStringLiteral("/"));
        QVERIFY_THROWS_EXCEPTION(StateError, runTask(fetch(client, request)));
    }
};

// Runs the test slots under a QCoreApplication, with no GUI; the moc include below is needed
// because the Q_OBJECT class is defined in this file.
QTEST_GUILESS_MAIN(HttpClientTest)
#include "test_http_client.moc"
