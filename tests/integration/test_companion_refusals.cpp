/*
 * Runs the client and agent companions against a local relay network started with a test
 * certificate authority, and checks what they refuse to reveal or to serve. The refusals covered
 * are: token fragments in exit ids, hosts a proxy cannot use, echoed stray arguments, a token kept
 * in the environment, loopback connections from another user, and an unreachable relay reported as
 * a lost connection. initTestCase must run first, since it initialises libsodium and starts the
 * relay that callApi and the tests use. callApi speaks HTTPS to the relay's API port, trusts only
 * the test CA, and runs the event loop until the reply finishes. One test forks a child that
 * switches to another uid, so it needs root.
 */
#include "support/local_relay_network.h"
#include "support/run_task.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTcpSocket>
#include <QtTest>

#include <sodium.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>

using namespace orvex::test;
using namespace std::chrono_literals;

namespace {

// What a child process, optionally running as another user, receives after
// sending request to 127.0.0.1:port: it connects, writes, reads for up to
// five seconds and tells its parent through a pipe. Only system calls run in
// the child.
QByteArray exchangeFromChild(quint16 port, const QByteArray &request, std::optional<uid_t> user)
{
    // The pipe carries the child's received bytes back to the parent, which reads until end of
    // file; that comes only once every write end is closed, here when the child exits.
    int channel[2];
    if (::pipe(channel) != 0)
        return "<no pipe>";
    // The child leaves with _exit rather than exit, so it never runs the parent's atexit handlers
    // or flushes stdio buffers copied at the fork.
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(channel[0]);
        // The group is changed before the user because, once setuid gives up root, the process can
        // no longer change its group. A failure exits with code 2, which the parent turns into a
        // failure text.
        if (user && (::setgid(*user) != 0 || ::setuid(*user) != 0))
            ::_exit(2);
        const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
        // The port and INADDR_LOOPBACK are in host order; htons and htonl convert them to the
        // network byte order that sockaddr_in needs.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The five-second receive timeout bounds the single read below. A listener that holds the
        // connection without answering makes read fail, and a close without an answer makes read
        // return 0; in both cases nothing is written to the pipe.
        const timeval wait{5, 0};
        ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        // Codes 3, 4 and 5 mark where the child gave up, at connect, at the request write, or when
        // forwarding to the pipe; the parent reports them in its failure text.
        if (::connect(socket, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
            ::_exit(3);
        if (::write(socket, request.constData(), size_t(request.size())) != request.size())
            ::_exit(4);
        // Only one read of at most 512 bytes is taken, so only the start of a longer answer
        // reaches the parent; an empty answer still lets the child exit 0.
        char answer[512];
        const ssize_t count = ::read(socket, answer, sizeof answer);
        if (count > 0 && ::write(channel[1], answer, size_t(count)) != count)
            ::_exit(5);
        ::_exit(0);
    }
    ::close(channel[1]);
    // Reading to end of file works only because the parent closed its own write end just above;
    // otherwise read would block forever.
    QByteArray received;
    char chunk[512];
    for (ssize_t count; (count = ::read(channel[0], chunk, sizeof chunk)) > 0;)
        received.append(chunk, count);
    ::close(channel[0]);
    // waitpid reaps the child so no zombie is left, and fills status with the exit code or the
    // terminating signal.
    int status = 0;
    ::waitpid(child, &status, 0);
    // A non-zero exit or death by signal returns a bracketed marker carrying the raw wait status.
    // Such a marker cannot equal an expected answer or be empty, so the caller's check fails
    // visibly.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return "<child failed: " + QByteArray::number(status) + ">";
    return received;
}

} // namespace

// What the companions and the relay stand-in refuse to give away or to pass on.
class CompanionRefusalsTest : public QObject
{
    Q_OBJECT

private:
    // Issues the certificates the relay presents and the CA certificate callApi trusts. It is
    // declared before m_network, so it is destroyed after the network.
    TestCertificateAuthority m_ca;
    // Created in initTestCase and reset in cleanupTestCase; callApi must only run between the two.
    std::unique_ptr<LocalRelayNetwork> m_network;
    QNetworkAccessManager m_manager;

    // Sends one request to the relay API and returns the top-level object of the reply's JSON
    // body. A body that is not a JSON object yields an empty object, so callers check the fields
    // they read for emptiness.
    QJsonObject callApi(const QByteArray &method, const QString &path, const QString &token = {},
                        const QJsonObject &body = {})
    {
        QNetworkRequest request(QUrl(QStringLiteral("https://localhost:%1%2").arg(m_network->relayPorts().api).arg(path)));
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        // Only the test CA is trusted, so the relay's certificate must chain to m_ca for the TLS
        // handshake to succeed.
        tls.setCaCertificates({m_ca.caCertificate()});
        request.setSslConfiguration(tls);
        // An empty token sends no authorization header, as for the unauthenticated device
        // registration.
        if (!token.isEmpty())
            request.setRawHeader("authorization", "Bearer " + token.toUtf8());
        request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
        // An empty body object sends no payload at all, not the text "{}".
        const QByteArray payload = body.isEmpty() ? QByteArray() : QJsonDocument(body).toJson(QJsonDocument::Compact);
        // The reply is owned here and deleted when callApi returns, after its body has been read.
        std::unique_ptr<QNetworkReply> reply(m_manager.sendCustomRequest(request, method, payload));
        // The result of waitUntil is not checked; the JSON parse below decides what the caller
        // receives.
        waitUntil([&] { return reply->isFinished(); });
        return QJsonDocument::fromJson(reply->readAll()).object();
    }

private slots:
    void initTestCase()
    {
        // sodium_init returns 0 on the first initialisation, 1 if already done, and a negative
        // value on failure.
        QVERIFY(sodium_init() >= 0);
        m_network = std::make_unique<LocalRelayNetwork>(m_ca);
        m_network->startRelay();
    }

    // Resetting here destroys the network while m_ca and m_manager still exist.
    void cleanupTestCase() { m_network.reset(); }

    // Other devices see a sharing device's exit id; it must tell them nothing of its token.
    void aSharingDevicesExitIdHoldsNothingOfItsToken()
    {
        // The sharing device uses the known contributor token. A viewer then registers with an
        // invite code and lists exits with the consumer token it receives.
        const QString token = QString::fromLatin1(kKnownContributorToken);
        auto agent = m_network->startAgent(token, QStringLiteral("127.0.0.1"), false, QStringLiteral("443"));
        QVERIFY2(agent->waitForErrorText(QStringLiteral("sharing is active")), qPrintable(agent->errorOutput()));
        const QString viewer = callApi("POST", QStringLiteral("/v1/devices/register"), {},
                                       {{QStringLiteral("invite_code"), QStringLiteral("INVITE-42")},
                                        {QStringLiteral("device_name"), QStringLiteral("viewer")}})
                                   .value(QStringLiteral("consumer_token"))
                                   .toString();
        QVERIFY(!viewer.isEmpty());
        const QJsonArray exits = callApi("GET", QStringLiteral("/v1/exits"), viewer).value(QStringLiteral("exits")).toArray();
        // Exactly one exit is expected: the agent started just above.
        QCOMPARE(exits.size(), 1);
        const QJsonObject exit = exits.first().toObject();
        // Both the id and the name must be non-empty, and neither may contain any 5-character
        // window of the token. For example, a 40-character token gives 36 windows; a token shorter
        // than 5 characters gives none.
        for (const QString &key : {QStringLiteral("id"), QStringLiteral("name")}) {
            const QString shown = exit.value(key).toString();
            QVERIFY(!shown.isEmpty());
            for (qsizetype start = 0; start + 5 <= token.size(); ++start)
                QVERIFY2(!shown.contains(token.mid(start, 5)), qPrintable(key + QStringLiteral(": ") + shown));
        }
    }

    // Each row is a request head whose target cannot name a usable host: brackets left unmatched,
    // a control byte inside the name, or a slash inside the authority.
    void aHostTheProxyCannotUseIsRefusedLocally_data()
    {
        QTest::addColumn<QByteArray>("requestHead");
        QTest::newRow("unclosed bracket") << QByteArray("GET http://[ HTTP/1.1\r\n\r\n");
        QTest::newRow("closing bracket") << QByteArray("GET http://]/ HTTP/1.1\r\n\r\n");
        // The literal is split after \x01 so that the following 'b' is not read as more hex digits
        // of that escape.
        QTest::newRow("control byte") << QByteArray("CONNECT a\x01" "b:80 HTTP/1.1\r\n\r\n");
        QTest::newRow("space-free junk") << QByteArray("CONNECT a/b:443 HTTP/1.1\r\n\r\n");
    }

    void aHostTheProxyCannotUseIsRefusedLocally()
    {
        QFETCH(QByteArray, requestHead);
        // freeLoopbackPort is called twice: this port serves HTTP and the one chosen inline serves
        // SOCKS, in the order startClient takes them.
        const quint16 http = freeLoopbackPort();
        auto client = m_network->startClient(QString::fromLatin1(kKnownConsumerToken), QStringLiteral("JP"),
                                             freeLoopbackPort(), http);
        QVERIFY2(client->waitForErrorText(QStringLiteral("local proxy listening")), qPrintable(client->errorOutput()));
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, http);
        QVERIFY(socket.waitForConnected(5000));
        socket.write(requestHead);
        QByteArray answer;
        // Collects bytes until the client closes the connection; the refusal must be sent and the
        // socket closed within five seconds.
        QVERIFY(waitUntil(
            [&] {
                answer += socket.readAll();
                return socket.state() == QAbstractSocket::UnconnectedState;
            },
            5s));
        // A last readAll picks up bytes that arrived together with the close.
        answer += socket.readAll();
        // The client answers with its own 400 and names the reason, so the malformed target never
        // travels further.
        QVERIFY2(answer.startsWith("HTTP/1.1 400 "), answer.constData());
        QVERIFY2(answer.contains("invalid request target"), answer.constData());
    }

    void aStrayArgumentIsNamedButNotPrinted_data()
    {
        QTest::addColumn<bool>("agent");
        QTest::newRow("orvex-client") << false;
        QTest::newRow("orvex-agent") << true;
    }

    void aStrayArgumentIsNamedButNotPrinted()
    {
        QFETCH(bool, agent);
        const QString pasted = QStringLiteral("pasted-secret-7f3a9c");
        const QString token = QString::fromLatin1(kKnownContributorToken);
        // The agent also gets -accept-sharing, so the pasted value is its only unexpected
        // argument; the client gets the pasted value as its sole extra argument.
        auto program = agent ? m_network->startAgent(token, QStringLiteral("127.0.0.1"), false, QStringLiteral("443"),
                                                     {QStringLiteral("-accept-sharing"), pasted})
                             : m_network->startClient(token, QStringLiteral("JP"), freeLoopbackPort(),
                                                      freeLoopbackPort(), {pasted});
        // Argument parsing fails before any connection, so the program ends on its own with code
        // 2.
        QVERIFY(program->waitForExit());
        QCOMPARE(program->exitCode(), 2);
        const QString errors = program->errorOutput();
        QVERIFY2(errors.contains(QLatin1String("unexpected argument")), qPrintable(errors));
        // Only the distinctive tail of the pasted value is searched for, so a partly printed value
        // also fails.
        QVERIFY2(!errors.contains(QLatin1String("7f3a9c")), qPrintable(errors));
    }

    // Once read, the token is gone from the companion's environment: no child
    // inherits it and no other process of the user finds it there.
    void theTokenIsWipedFromTheEnvironment_data()
    {
        QTest::addColumn<bool>("agent");
        QTest::newRow("orvex-client") << false;
        QTest::newRow("orvex-agent") << true;
    }

    void theTokenIsWipedFromTheEnvironment()
    {
        QFETCH(bool, agent);
        // Each companion gets the kind of token it uses: the contributor token for the agent, the
        // consumer token for the client.
        const QString token = agent ? QString::fromLatin1(kKnownContributorToken) : QString::fromLatin1(kKnownConsumerToken);
        auto program = agent ? m_network->startAgent(token, QStringLiteral("127.0.0.1"), false, QStringLiteral("443"))
                             : m_network->startClient(token, QStringLiteral("JP"), freeLoopbackPort(), freeLoopbackPort());
        // The environment is read only after the readiness marker, by which time the token has
        // been read.
        QVERIFY2(program->waitForErrorText(agent ? QStringLiteral("sharing is active") : QStringLiteral("local proxy listening")),
                 qPrintable(program->errorOutput()));
        // /proc/<pid>/environ shows the process's current environment block as NUL-separated
        // entries.
        QFile environ(QStringLiteral("/proc/%1/environ").arg(program->pid()));
        QVERIFY(environ.open(QIODevice::ReadOnly));
        const QByteArray block = environ.readAll();
        // Finding PATH shows the block was read and is not empty, so the absence checks below mean
        // something.
        QVERIFY(block.contains("PATH="));
        QVERIFY(!block.contains(token.toLatin1()));
        // Besides the whole token, the variable name followed by "=c" must be absent, so a value
        // that was only partly cleared also fails.
        QVERIFY(!block.contains("ORVEX_DEVICE_TOKEN=c"));
    }

    // Another user's program reaching 127.0.0.1 finds the listeners, never
    // the relay: its connection is closed unanswered. The user's own is served.
    void programsOfOtherUsersAreRefused_data()
    {
        QTest::addColumn<bool>("socks");
        QTest::addColumn<bool>("otherUser");
        QTest::addColumn<QByteArray>("answer");
        // answer is the expected start of the reply: the relay's 502 for HTTP, or the SOCKS5 reply
        // choosing no authentication, for the same user; another user gets nothing.
        QTest::newRow("HTTP, same user") << false << false << QByteArray("HTTP/1.1 502 Bad Gateway\r\n");
        QTest::newRow("HTTP, another user") << false << true << QByteArray();
        QTest::newRow("SOCKS5, same user") << true << false << QByteArray("\x05\x00", 2);
        QTest::newRow("SOCKS5, another user") << true << true << QByteArray();
    }

    void programsOfOtherUsersAreRefused()
    {
        QFETCH(bool, socks);
        QFETCH(bool, otherUser);
        QFETCH(QByteArray, answer);
        // Switching the child to another uid needs root; without it this test is skipped.
        if (::geteuid() != 0)
            QSKIP("running a program as another user needs root");
        // startClientOnFreePorts writes the listener ports it chose into ports.
        ClientPorts ports;
        // No exit in France: the same user's request gets the relay's 502.
        auto client = m_network->startClientOnFreePorts(QString::fromLatin1(kKnownConsumerToken), QStringLiteral("FR"), ports);
        QVERIFY(client->running());
        const QByteArray request = socks ? QByteArray("\x05\x01\x00", 3)
                                         : QByteArray("CONNECT 127.0.0.1:443 HTTP/1.1\r\n\r\n");
        // The uid 65534, named for the nobody account, serves as the other user.
        constexpr uid_t kNobody = 65534;
        const QByteArray received =
            exchangeFromChild(socks ? ports.socks : ports.http, request, otherUser ? std::optional<uid_t>(kNobody) : std::nullopt);
        // answer must be a prefix of what came back, and the two must be both empty or both
        // non-empty. For another user an empty answer matches only an empty result, and a
        // child-failure marker never passes.
        QVERIFY2(received.startsWith(answer) && (answer.isEmpty() == received.isEmpty()), received.constData());
        const QString refusedLine = QStringLiteral("refused a connection from a program of another user");
        // Each refusal is logged by the client, and the same user's connection must not produce
        // that line.
        if (otherUser)
            QVERIFY(client->waitForErrorText(refusedLine));
        else
            QVERIFY(!client->errorOutput().contains(refusedLine));
    }

    // The relay stand-in's state file holds every device's tokens.
    void theRelayStateFileIsTheOwnersAlone()
    {
        // Registering a device makes the relay keep tokens in its state file, which must then be
        // readable and writable by its owner only.
        const QJsonObject registered = callApi("POST", QStringLiteral("/v1/devices/register"), {},
                                               {{QStringLiteral("invite_code"), QStringLiteral("INVITE-42")},
                                                {QStringLiteral("device_name"), QStringLiteral("state-file")}});
        QVERIFY(!registered.value(QStringLiteral("consumer_token")).toString().isEmpty());
        QCOMPARE(QFile::permissions(m_network->relayStateFile()), QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser);
        // A non-zero size shows the file was written, not merely created.
        QVERIFY(QFile(m_network->relayStateFile()).size() > 0);
    }

    // The app reads "relay connection ended:" as sharing lost; a relay never reached is said otherwise.
    void aRelayNeverReachedIsNotReportedAsAnEndedConnection()
    {
        // The agent is started directly against a port where nothing listens, so every attempt to
        // reach the relay fails; the 20 ms longest retry keeps the attempts frequent.
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("ORVEX_DEVICE_TOKEN"), QString::fromLatin1(kKnownContributorToken));
        environment.insert(QStringLiteral("ORVEX_AGENT_LONGEST_RETRY_MS"), QStringLiteral("20"));
        ChildProgram agent(LocalRelayNetwork::companion(QStringLiteral("orvex-agent")),
                           {QStringLiteral("-server=127.0.0.1:%1").arg(freeLoopbackPort()),
                            QStringLiteral("-ca=") + m_network->caFile(), QStringLiteral("-accept-sharing")},
                           environment);
        QVERIFY2(agent.waitForErrorText(QStringLiteral("relay unreachable: "), 2), qPrintable(agent.errorOutput()));
        // The agent must still run after failing to reach the relay, and must not log the marker
        // for a lost connection.
        QVERIFY(agent.running());
        QVERIFY2(!agent.errorOutput().contains(QLatin1String("relay connection ended")), qPrintable(agent.errorOutput()));
    }
};

// QTEST_GUILESS_MAIN creates a QCoreApplication, which provides the event loop that waitUntil and
// QNetworkAccessManager need.
QTEST_GUILESS_MAIN(CompanionRefusalsTest)
#include "test_companion_refusals.moc"
