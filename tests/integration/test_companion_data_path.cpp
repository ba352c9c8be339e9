#include "support/local_relay_network.h"
#include "support/loopback_listener.h"
#include "support/run_task.h"

#include <QTcpSocket>
#include <QtTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace orvex::test;
using namespace std::chrono_literals;

// Bulk streams through the real local proxy, relay stand-in and exit agent:
// every byte arrives, in order, in both directions, through every way into
// the local proxy, and an answer that follows a half-close arrives whole. The
// companions gather TLS records into large sends; a tail left behind at the
// end of a stream shows here as a short or damaged stream.
namespace {

// A stream of bytes that never repeats, checked as it arrives (no copy is
// kept): byte i is byte i % 8 of a mix of i / 8.
class Pattern
{
public:
    void fill(char *bytes, std::size_t count)
    {
        for (std::size_t i = 0; i < count; ++i)
            bytes[i] = next();
    }
    // Whether the bytes are the pattern's next ones; the first that is not is kept.
    void check(const char *bytes, std::size_t count)
    {
        for (std::size_t i = 0; i < count; ++i) {
            const std::uint64_t at = m_position;
            if (bytes[i] != next() && !m_damagedAt)
                m_damagedAt = at + 1;
        }
    }
    std::uint64_t position() const { return m_position; }
    // "intact", or where the first wrong byte was.
    std::string verdict() const
    {
        return m_damagedAt ? "damaged at " + std::to_string(m_damagedAt - 1) : std::string("intact");
    }

private:
    char next()
    {
        if (m_position % 8 == 0)
            m_word = mix(m_position / 8);
        return static_cast<char>(m_word >> (8 * (m_position++ % 8)));
    }
    static std::uint64_t mix(std::uint64_t x)
    {
        x += 0x9e3779b97f4a7c15ULL;
        x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
        x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
        return x ^ (x >> 31);
    }

    std::uint64_t m_position = 0;
    std::uint64_t m_word = 0;
    std::uint64_t m_damagedAt = 0;   // one past the offset, 0 while intact
};

// Blocking socket helpers for the two ends, which run on threads of their own.
bool sendAll(int socket, const char *bytes, std::size_t count)
{
    while (count > 0) {
        const ssize_t sent = ::send(socket, bytes, count, MSG_NOSIGNAL);
        if (sent <= 0)
            return false;
        bytes += sent;
        count -= std::size_t(sent);
    }
    return true;
}

bool sendPattern(int socket, Pattern &pattern, std::uint64_t count)
{
    std::vector<char> chunk(256 * 1024);
    while (count > 0) {
        const std::size_t piece = std::size_t(std::min<std::uint64_t>(count, chunk.size()));
        pattern.fill(chunk.data(), piece);
        if (!sendAll(socket, chunk.data(), piece))
            return false;
        count -= piece;
    }
    return true;
}

// A connection's received bytes: a head up to a delimiter, then a body
// checked against the pattern until the peer ends its sending.
class Receiver
{
public:
    explicit Receiver(int socket) : m_socket(socket)
    {
        // A stream that stalls fails the case instead of hanging the test.
        const timeval limit{60, 0};
        ::setsockopt(m_socket, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        ::setsockopt(m_socket, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    }

    // Everything up to and with the delimiter (at most 4 KiB), or "" when the stream ended first.
    std::string head(const std::string &delimiter)
    {
        for (;;) {
            const std::size_t end = m_pending.find(delimiter);
            if (end != std::string::npos) {
                std::string head = m_pending.substr(0, end + delimiter.size());
                m_pending.erase(0, end + delimiter.size());
                return head;
            }
            if (m_pending.size() > 4096 || !receive())
                return {};
        }
    }
    std::string exactly(std::size_t count)
    {
        while (m_pending.size() < count)
            if (!receive())
                return {};
        std::string bytes = m_pending.substr(0, count);
        m_pending.erase(0, count);
        return bytes;
    }
    // Checks the rest of the stream until its end; false if it failed instead of ending.
    bool bodyUntilEnd(Pattern &pattern)
    {
        pattern.check(m_pending.data(), m_pending.size());
        m_pending.clear();
        std::vector<char> chunk(256 * 1024);
        for (;;) {
            const ssize_t count = ::recv(m_socket, chunk.data(), chunk.size(), 0);
            if (count == 0)
                return true;
            if (count < 0)
                return false;
            pattern.check(chunk.data(), std::size_t(count));
        }
    }

private:
    bool receive()
    {
        char chunk[4096];
        const ssize_t count = ::recv(m_socket, chunk, sizeof chunk, 0);
        if (count <= 0)
            return false;
        m_pending.append(chunk, std::size_t(count));
        return true;
    }

    int m_socket;
    std::string m_pending;
};

// The destination: for "POST /<size> ..." it checks the body until the peer
// ends its sending, then answers with what it received and <size> bytes of
// the pattern, and closes. For "PUT /<size> ..." it streams its answer of
// <size> bytes while the body is still coming, ends its sending when the
// answer is out, and keeps what it received for uploadVerdict(). One
// connection at a time, on a thread of its own.
class PatternServer
{
public:
    PatternServer()
    {
        m_listener = listenOnLoopback(4, m_port);
        m_thread = std::thread([this] { serve(); });
    }
    ~PatternServer()
    {
        ::shutdown(m_listener, SHUT_RDWR);
        m_thread.join();
        ::close(m_listener);
    }
    quint16 port() const { return m_port; }
    // "<count> bytes, intact" for the last "PUT", once its upload ended.
    std::string uploadVerdict()
    {
        const std::lock_guard lock(m_mutex);
        return m_uploadVerdict;
    }

private:
    void serve()
    {
        for (;;) {
            const int connection = ::accept(m_listener, nullptr, nullptr);
            if (connection < 0)
                return;
            answer(connection);
            ::close(connection);
        }
    }
    void answer(int connection)
    {
        Receiver receiver(connection);
        const std::string head = receiver.head("\r\n\r\n");
        if (head.rfind("PUT /", 0) == 0) {
            answerWhileReceiving(connection, receiver, std::stoull(head.substr(5)));
            return;
        }
        if (head.rfind("POST /", 0) != 0)
            return;
        const std::uint64_t size = std::stoull(head.substr(6));
        Pattern received;
        if (!receiver.bodyUntilEnd(received))
            return;
        const std::string answer = "HTTP/1.1 200 OK\r\nX-Received: " + std::to_string(received.position())
                                 + " bytes, " + received.verdict() + "\r\n\r\n";
        Pattern sent;
        if (sendAll(connection, answer.data(), answer.size()))
            sendPattern(connection, sent, size);
    }

    void answerWhileReceiving(int connection, Receiver &receiver, std::uint64_t size)
    {
        std::thread sender([connection, size] {
            const std::string answer = "HTTP/1.1 200 OK\r\n\r\n";
            Pattern sent;
            if (sendAll(connection, answer.data(), answer.size()))
                sendPattern(connection, sent, size);
            ::shutdown(connection, SHUT_WR);
        });
        Pattern received;
        const bool ended = receiver.bodyUntilEnd(received);
        sender.join();
        const std::lock_guard lock(m_mutex);
        m_uploadVerdict = ended ? std::to_string(received.position()) + " bytes, " + received.verdict()
                                : std::string("failed instead of ending");
    }

    int m_listener = -1;
    quint16 m_port = 0;
    std::thread m_thread;
    std::mutex m_mutex;
    std::string m_uploadVerdict;
};

int connectToLoopback(quint16 port)
{
    const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::connect(socket, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        ::close(socket);
        return -1;
    }
    return socket;
}

// What the proxy client saw: the destination's verdict on the upload, and
// how much of the download arrived and whether intact.
struct Exchange
{
    std::string failure;   // a step that went wrong before the answer
    std::string answerHead;
    std::uint64_t downloaded = 0;
    std::string downloadVerdict;
};

// Opens a stream to the destination through the local proxy the way a
// program would; "" or the step that failed. `target` becomes the form the
// way needs (absolute for HTTP forwarding).
std::string openThroughProxy(int socket, Receiver &receiver, const QString &way, quint16 destination,
                             std::string &target)
{
    std::string failure;
    const std::string authority = "127.0.0.1:" + std::to_string(destination);
    if (way == QLatin1String("socks")) {
        const std::string port{char(destination >> 8), char(destination & 0xff)};
        const std::string request = std::string("\x05\x01\x00", 3) + std::string("\x05\x01\x00\x01\x7f\x00\x00\x01", 8) + port;
        if (!sendAll(socket, request.data(), request.size()) || receiver.exactly(2) != std::string("\x05\x00", 2)
            || receiver.exactly(10).substr(0, 2) != std::string("\x05\x00", 2))
            failure = "the SOCKS5 stream was not opened";
    } else if (way == QLatin1String("connect")) {
        const std::string request = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n";
        if (!sendAll(socket, request.data(), request.size())
            || receiver.head("\r\n\r\n") != "HTTP/1.1 200 Connection established\r\n\r\n")
            failure = "the CONNECT stream was not opened";
    } else {
        target = "http://" + authority + target;
    }
    return failure;
}

std::string hostHeader(quint16 destination)
{
    return "Host: 127.0.0.1:" + std::to_string(destination) + "\r\n\r\n";
}

// Uploads `size` bytes, ends its sending (a half-close), and reads the
// answer until the destination closes.
Exchange exchange(const QString &way, quint16 socksPort, quint16 httpPort, quint16 destination, std::uint64_t size)
{
    Exchange result;
    const int socket = connectToLoopback(way == QLatin1String("socks") ? socksPort : httpPort);
    if (socket < 0)
        return {"no connection to the local proxy", {}, 0, {}};
    Receiver receiver(socket);
    std::string target = "/" + std::to_string(size);
    result.failure = openThroughProxy(socket, receiver, way, destination, target);
    const std::string head = "POST " + target + " HTTP/1.1\r\n" + hostHeader(destination);
    Pattern uploaded;
    if (result.failure.empty() && !(sendAll(socket, head.data(), head.size()) && sendPattern(socket, uploaded, size)))
        result.failure = "the upload was cut off";
    if (result.failure.empty()) {
        ::shutdown(socket, SHUT_WR);
        result.answerHead = receiver.head("\r\n\r\n");
        Pattern downloaded;
        if (!receiver.bodyUntilEnd(downloaded))
            result.failure = "the download failed instead of ending";
        result.downloaded = downloaded.position();
        result.downloadVerdict = downloaded.verdict();
    }
    ::close(socket);
    return result;
}

// Uploads `upload` bytes while the destination streams `download` bytes
// back; each side ends its sending when done, while the other direction may
// still be mid-transfer.
Exchange exchangeBothWaysAtOnce(quint16 socksPort, quint16 destination, std::uint64_t upload, std::uint64_t download)
{
    Exchange result;
    const int socket = connectToLoopback(socksPort);
    if (socket < 0)
        return {"no connection to the local proxy", {}, 0, {}};
    Receiver receiver(socket);
    std::string target = "/" + std::to_string(download);
    result.failure = openThroughProxy(socket, receiver, QStringLiteral("socks"), destination, target);
    const std::string head = "PUT " + target + " HTTP/1.1\r\n" + hostHeader(destination);
    if (result.failure.empty() && !sendAll(socket, head.data(), head.size()))
        result.failure = "the request was cut off";
    if (result.failure.empty()) {
        bool uploaded = false;
        std::thread uploader([&] {
            Pattern pattern;
            uploaded = sendPattern(socket, pattern, upload);
            ::shutdown(socket, SHUT_WR);
        });
        result.answerHead = receiver.head("\r\n\r\n");
        Pattern downloaded;
        const bool ended = receiver.bodyUntilEnd(downloaded);
        uploader.join();
        if (!uploaded)
            result.failure = "the upload was cut off";
        else if (!ended)
            result.failure = "the download failed instead of ending";
        result.downloaded = downloaded.position();
        result.downloadVerdict = downloaded.verdict();
    }
    ::close(socket);
    return result;
}

} // namespace

class CompanionDataPathTest : public QObject
{
    Q_OBJECT

private:
    TestCertificateAuthority m_ca;
    std::unique_ptr<LocalRelayNetwork> m_network;
    std::unique_ptr<PatternServer> m_destination;
    std::unique_ptr<ChildProgram> m_exit;
    std::unique_ptr<ChildProgram> m_client;
    ClientPorts m_ports;

private slots:
    void initTestCase()
    {
        m_network = std::make_unique<LocalRelayNetwork>(m_ca);
        m_network->startRelay();
        m_destination = std::make_unique<PatternServer>();
        m_exit = m_network->startAgent(QString::fromLatin1(kTokyoExit.token), QString::fromLatin1(kTokyoExit.address),
                                       true, QString::number(m_destination->port()));
        QVERIFY(m_exit->waitForErrorText(QStringLiteral("contributor authenticated; sharing is active")));
        m_client = m_network->startClientOnFreePorts(QString::fromLatin1(kKnownConsumerToken), QStringLiteral("jp"),
                                                     m_ports);
        QVERIFY(waitUntil([this] {
            QTcpSocket probe;
            probe.connectToHost(QHostAddress::LocalHost, m_ports.http);
            return probe.waitForConnected(200);
        }));
    }

    void cleanupTestCase()
    {
        m_client.reset();
        m_exit.reset();
        m_network.reset();
        m_destination.reset();
    }

    void everyByteArrivesInOrder_data()
    {
        QTest::addColumn<QString>("way");
        QTest::addColumn<qulonglong>("size");
        QTest::addColumn<QByteArray>("answerHead");
        const QByteArray oneMiB("HTTP/1.1 200 OK\r\nX-Received: 1048576 bytes, intact\r\n\r\n");
        const QByteArray sixtyFourMiB("HTTP/1.1 200 OK\r\nX-Received: 67108864 bytes, intact\r\n\r\n");
        QTest::newRow("SOCKS5, 1 MiB") << "socks" << 1048576ULL << oneMiB;
        QTest::newRow("SOCKS5, 64 MiB") << "socks" << 67108864ULL << sixtyFourMiB;
        QTest::newRow("HTTP CONNECT, 1 MiB") << "connect" << 1048576ULL << oneMiB;
        QTest::newRow("HTTP CONNECT, 64 MiB") << "connect" << 67108864ULL << sixtyFourMiB;
        QTest::newRow("HTTP forwarding, 1 MiB") << "forward" << 1048576ULL << oneMiB;
        QTest::newRow("HTTP forwarding, 64 MiB") << "forward" << 67108864ULL << sixtyFourMiB;
    }

    // The upload ends with a half-close; the destination still answers, and
    // the answer's tail arrives before the end of the stream.
    void everyByteArrivesInOrder()
    {
        QFETCH(QString, way);
        QFETCH(qulonglong, size);
        QFETCH(QByteArray, answerHead);
        std::atomic<bool> done = false;
        Exchange result;
        std::thread client([&] {
            result = exchange(way, m_ports.socks, m_ports.http, m_destination->port(), size);
            done = true;
        });
        // The companions' output is read by this thread's event loop meanwhile.
        const bool finished = waitUntil([&done] { return done.load(); }, 120s);
        client.join();
        QVERIFY(finished);
        QCOMPARE(result.failure, std::string());
        QCOMPARE(QByteArray::fromStdString(result.answerHead), answerHead);
        QCOMPARE(result.downloaded, std::uint64_t(size));
        QCOMPARE(result.downloadVerdict, std::string("intact"));
    }

    void bothWaysAtOnce_data()
    {
        QTest::addColumn<qulonglong>("upload");
        QTest::addColumn<qulonglong>("download");
        QTest::newRow("the upload ends mid-download") << 4194304ULL << 67108864ULL;
        QTest::newRow("the download ends mid-upload") << 67108864ULL << 4194304ULL;
    }

    // Both directions carry a bulk stream at once, and one side's
    // half-close comes while the other direction is still mid-transfer.
    void bothWaysAtOnce()
    {
        QFETCH(qulonglong, upload);
        QFETCH(qulonglong, download);
        std::atomic<bool> done = false;
        Exchange result;
        std::thread client([&] {
            result = exchangeBothWaysAtOnce(m_ports.socks, m_destination->port(), upload, download);
            done = true;
        });
        const bool finished = waitUntil([&done] { return done.load(); }, 120s);
        client.join();
        QVERIFY(finished);
        QCOMPARE(result.failure, std::string());
        QCOMPARE(result.answerHead, std::string("HTTP/1.1 200 OK\r\n\r\n"));
        QCOMPARE(result.downloaded, std::uint64_t(download));
        QCOMPARE(result.downloadVerdict, std::string("intact"));
        const std::string uploadVerdict = std::to_string(upload) + " bytes, intact";
        QVERIFY(waitUntil([&] { return m_destination->uploadVerdict() == uploadVerdict; }, 60s));
    }
};

QTEST_MAIN(CompanionDataPathTest)
#include "test_companion_data_path.moc"
