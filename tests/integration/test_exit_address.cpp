/*
 * Integration tests for exitAddressThroughLocalProxy: each test scripts how a local HTTPS echo
 * server answers, runs the check through a separately launched proxy process, and asserts either
 * the returned address or the exception type and message. The proxy is started once in
 * initTestCase and killed in cleanupTestCase. A fresh echo server, with a certificate issued by
 * m_ca, is built before each test in init and dropped in cleanup. options() joins the two, so it
 * is only usable after initTestCase has read the proxy port and init has created m_echo. Tests
 * that need other limits or trust take a copy of options() and change one field.
 */
#include "core/errors.h"
#include "net/http_client.h"
#include "services/tunnel_runtime.h"
#include "support/companion_fixtures.h"
#include "support/planted_platform_roots.h"
#include "support/run_task.h"
#include "support/test_http_server.h"

#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

using namespace orvex;
using namespace orvex::test;
using namespace std::chrono_literals;

// The check goes through the local proxy stand-in (on free ports, so no fixed
// port is needed) to an HTTPS echo service with a CA made for this run. The
// proxy forwards from 127.0.0.2, so an answer of that address proves the path.
class ExitAddressTest : public QObject
{
    Q_OBJECT

private:
    // CA shared by all tests: its PEM becomes the extra trust root in options(), and it issues
    // each echo server's identity.
    TestCertificateAuthority m_ca;
    // Holds the proxy's record file, so it must stay valid for as long as the proxy runs.
    QTemporaryDir m_dir;
    QProcess m_proxy;
    // HTTP port that the proxy reports after binding to port 0; it stays 0 until initTestCase
    // reads it from the record.
    quint16 m_proxyPort = 0;
    // Recreated for each test by init, so recorded requests and connection counts start from zero
    // in every test.
    std::unique_ptr<TestHttpServer> m_echo;

    // Default check settings are the echo server URL, the test CA as an extra root, the proxy
    // port, and 2 s connect and head timeouts. This dereferences m_echo, so it is only valid
    // between init and cleanup.
    ExitCheckOptions options() const
    {
        ExitCheckOptions result;
        result.echoUrl = QUrl(m_echo->baseUrl());
        result.extraRoots = HttpClient::certificatesFromPem(m_ca.caPem());
        result.proxyPort = m_proxyPort;
        result.connectTimeout = 2s;
        result.headTimeout = 2s;
        return result;
    }

    // Makes the echo server send one fixed plain-text answer with the given status, whatever the
    // request.
    void answerWith(int status, const QByteArray &body)
    {
        ScriptedResponse response;
        response.status = status;
        response.headers = {{"Content-Type", "text/plain"}};
        response.body = body;
        m_echo->respondWith(response);
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        // The proxy writes its state, including the "listening" key and the chosen "http-port", to
        // this file, whose path is passed through the environment.
        const QString record = m_dir.filePath(QStringLiteral("proxy.record"));
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("ORVEX_CLIENT_FIXTURE_RECORD"), record);
        environment.insert(QStringLiteral("ORVEX_CLIENT_FIXTURE_OUTBOUND"), QStringLiteral("127.0.0.2"));
        m_proxy.setProcessEnvironment(environment);
        m_proxy.setStandardOutputFile(QProcess::nullDevice());
        // Both listeners bind to port 0 so the system picks free ports; the HTTP port actually
        // used is only learned from the record file.
        m_proxy.start(companionFixtureFolder() + QStringLiteral("/orvex-client"),
                      {QStringLiteral("-listen=127.0.0.1:0"), QStringLiteral("-http-listen=127.0.0.1:0")});
        QVERIFY(m_proxy.waitForStarted());
        // Polls until the record exists and has "listening"; reading the port before that could
        // give a missing or zero value.
        QVERIFY(waitUntil([&] {
            const auto written = FixtureRecord::read(record);
            return written && written->has(QStringLiteral("listening"));
        }));
        // A missing or non-numeric port makes toUInt return 0, which the next check rejects.
        m_proxyPort = static_cast<quint16>(FixtureRecord::read(record)->value(QStringLiteral("http-port")).toUInt());
        QVERIFY(m_proxyPort != 0);
    }

    void cleanupTestCase()
    {
        // waitForFinished reaps the killed process before the test binary exits.
        m_proxy.kill();
        m_proxy.waitForFinished();
    }

    void init() { m_echo = std::make_unique<TestHttpServer>(m_ca.issueServerIdentity()); }
    void cleanup() { m_echo.reset(); }

    void answersTheAddressTheServiceSeesThroughTheProxy()
    {
        // The handler echoes the peer address the server saw, plus a newline, so trimming is
        // exercised along the way.
        m_echo->setHandler([](const RecordedRequest &request) {
            ScriptedResponse response;
            response.headers = {{"Content-Type", "text/plain"}};
            response.body = request.peerAddress.toString().toUtf8() + "\n";
            return response;
        });
        QCOMPARE(runTask(exitAddressThroughLocalProxy(options())), QStringLiteral("127.0.0.2"));
        // A single request shows there are no retries; the method, target and Accept header pin
        // down the exact request the check sends.
        QCOMPARE(m_echo->requests().size(), 1);
        const RecordedRequest &request = m_echo->requests().first();
        QCOMPARE(request.method, QByteArray("GET"));
        QCOMPARE(request.target, QByteArray("/"));
        QCOMPARE(request.header("accept"), QByteArray("text/plain"));
    }

    void acceptsAddresses_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("address");
        QTest::newRow("IPv4 with line break") << QByteArray("203.0.113.7\n") << "203.0.113.7";
        QTest::newRow("IPv6 unchanged") << QByteArray("2001:db8::1") << "2001:db8::1";
        // Letter case and the uncompressed zero groups come back as sent: only surrounding blanks
        // and CR LF are stripped, with no normalisation.
        QTest::newRow("IPv6 with blanks and CRLF") << QByteArray("  2001:DB8:0:0::7 \r\n") << "2001:DB8:0:0::7";
    }

    void acceptsAddresses()
    {
        QFETCH(QByteArray, body);
        QFETCH(QString, address);
        answerWith(200, body);
        QCOMPARE(runTask(exitAddressThroughLocalProxy(options())), address);
    }

    void refusesWhatIsNotAnAddress_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::newRow("empty") << QByteArray();
        QTest::newRow("captive portal page") << QByteArray("<html><body>Sign in to the hotel network</body></html>");
        // Shorthand IPv4 forms that some address parsers expand are refused.
        QTest::newRow("shorthand IPv4") << QByteArray("127.1");
        QTest::newRow("address with trailing text") << QByteArray("203.0.113.7 via relay");
        // 256 lies outside an octet's range of 0 to 255.
        QTest::newRow("out of range") << QByteArray("203.0.113.256");
    }

    void refusesWhatIsNotAnAddress()
    {
        QFETCH(QByteArray, body);
        answerWith(200, body);
        try {
            runTask(exitAddressThroughLocalProxy(options()));
            QFAIL("a body that is not an address was accepted");
        } catch (const FormatError &error) {
            // Every refused body raises a FormatError with this same message, whatever made it
            // invalid.
            QCOMPARE(error.message(), QStringLiteral("Exit IP check returned an invalid address."));
        }
    }

    void statusOtherThanOkFails_data()
    {
        QTest::addColumn<int>("status");
        QTest::newRow("service unavailable") << 503;
        QTest::newRow("no content") << 204;
        // Even with a valid address in the body, 204 and 302 fail, so only 200 counts and
        // redirects are not followed.
        QTest::newRow("redirect is not followed") << 302;
    }

    void statusOtherThanOkFails()
    {
        QFETCH(int, status);
        answerWith(status, "203.0.113.7");
        try {
            runTask(exitAddressThroughLocalProxy(options()));
            QFAIL("a failed answer was accepted");
        } catch (const HttpError &error) {
            QCOMPARE(error.message(), QStringLiteral("Exit IP check returned %1.").arg(status));
        }
    }

    void answersPastTheirLimitsFail_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("stallAfter");   // -1: the whole body is sent
        QTest::addColumn<QString>("error");
        // An address after a long run of blanks is still an address: only the ceiling refuses it.
        QTest::newRow("larger than the ceiling") << QByteArray(4096, ' ') + "203.0.113.7" << -1
                                                 << "FormatException: The exit IP check's answer is larger than 4 KiB.";
        // With stallAfter 3, the server sends "203" and then stops; the 300 ms in the message
        // matches the transferTimeout set in the test.
        QTest::newRow("the body stops coming")
            << QByteArray("203.0.113.7") << 3 << "TimeoutException: The exit IP check's answer did not arrive within 300 ms.";
    }

    // Comparing displayText, which carries the exception kind as a prefix, checks both the error
    // class and its message through the AppError base.
    void answersPastTheirLimitsFail()
    {
        QFETCH(QByteArray, body);
        QFETCH(int, stallAfter);
        QFETCH(QString, error);
        ScriptedResponse response;
        response.headers = {{"Content-Type", "text/plain"}};
        response.body = body;
        // Only non-negative values set stallBodyAfter; -1 leaves it unset so the whole body is
        // sent.
        if (stallAfter >= 0)
            response.stallBodyAfter = stallAfter;
        m_echo->respondWith(response);
        ExitCheckOptions limited = options();
        // Only the body-transfer limit is shortened; headTimeout stays at 2 s from options().
        limited.answer.transferTimeout = 300ms;
        try {
            runTask(exitAddressThroughLocalProxy(limited));
            QFAIL("an answer past its limits was taken");
        } catch (const AppError &failure) {
            QCOMPARE(failure.displayText(), error);
        }
    }

    // Two checks must produce two server-side connections, so nothing is reused between checks.
    void everyCheckOpensItsOwnConnection()
    {
        answerWith(200, "203.0.113.7");
        runTask(exitAddressThroughLocalProxy(options()));
        runTask(exitAddressThroughLocalProxy(options()));
        QCOMPARE(m_echo->requests().size(), 2);
        QCOMPARE(m_echo->connectionCount(), 2);
    }

    void slowAnswerTimesOut()
    {
        ScriptedResponse stalled;
        // A stalled response never sends headers, so the 200 ms headTimeout must raise
        // TimeoutError.
        stalled.stall = true;
        m_echo->respondWith(stalled);
        ExitCheckOptions shortened = options();
        shortened.headTimeout = 200ms;
        QVERIFY_THROWS_EXCEPTION(TimeoutError, runTask(exitAddressThroughLocalProxy(shortened)));
    }

    void serviceWithUntrustedCertificateFails()
    {
        answerWith(200, "203.0.113.7");
        ExitCheckOptions platformRootsOnly = options();
        // Clearing extraRoots leaves only platform roots, which exclude this run's CA. The
        // handshake therefore fails before any request reaches the server.
        platformRootsOnly.extraRoots.clear();
        QVERIFY_THROWS_EXCEPTION(TlsError, runTask(exitAddressThroughLocalProxy(platformRootsOnly)));
        QVERIFY(m_echo->requests().isEmpty());
    }

    void platformRootsAreReallyTrusted_data()
    {
        QTest::addColumn<bool>("signedByPlatformRoot");
        QTest::newRow("service signed by a platform root") << true;
        QTest::newRow("service signed by another authority") << false;
    }

    void platformRootsAreReallyTrusted()
    {
        QFETCH(bool, signedByPlatformRoot);
        TestCertificateAuthority platformRoot(QStringLiteral("Platform Root For This Run"));
        const PlantedPlatformRoots planted(platformRoot);
        // Replaces the server built by init; the assignment destroys the old one, and cleanup
        // later drops this one.
        m_echo = std::make_unique<TestHttpServer>(signedByPlatformRoot ? platformRoot.issueServerIdentity()
                                                                       : m_ca.issueServerIdentity());
        answerWith(200, "203.0.113.7");
        ExitCheckOptions platformRootsOnly = options();
        platformRootsOnly.extraRoots.clear();
        std::optional<QString> address;
        bool refused = false;
        try {
            address = runTask(exitAddressThroughLocalProxy(platformRootsOnly));
        } catch (const TlsError &) {
            refused = true;
        }
        // Refusal must happen exactly when the certificate comes from the other authority; any
        // other exception type fails the test.
        QCOMPARE(refused, !signedByPlatformRoot);
        if (signedByPlatformRoot)
            QCOMPARE(address, std::optional<QString>(QStringLiteral("203.0.113.7")));
    }

    void missingLocalProxyFails()
    {
        // Listening on port 0 and then closing gives a local port with nothing behind it, so
        // connecting to the "proxy" fails with SocketError.
        QTcpServer placeholder;
        QVERIFY(placeholder.listen(QHostAddress::LocalHost, 0));
        ExitCheckOptions noProxy = options();
        noProxy.proxyPort = placeholder.serverPort();
        placeholder.close();
        QVERIFY_THROWS_EXCEPTION(SocketError, runTask(exitAddressThroughLocalProxy(noProxy)));
        // An empty request list shows the check did not fall back to a direct connection.
        QVERIFY(m_echo->requests().isEmpty());
    }
};

// The tests need an event loop for sockets and the proxy process, but no widgets.
QTEST_GUILESS_MAIN(ExitAddressTest)
#include "test_exit_address.moc"
