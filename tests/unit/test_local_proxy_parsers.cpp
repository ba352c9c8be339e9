/*
 * Table-driven tests for two parsers of what local programs send to the proxy: parseProxyRequest
 * for an HTTP proxy request head, and socks5::decodeRequest for a SOCKS5 request.
 * parseProxyRequest either returns a host, a port and a rewritten head for the origin server, or
 * throws BadRequest; one table column holds either the expected host:port or the expected error
 * text. The SOCKS5 decoder returns a variant, which verdict turns into text so each row compares
 * one string. A last test checks that no prefix of a complete request gets an answer.
 */
#include "client/http_request.h"
#include "client/socks5_request.h"

#include <QtTest>

using namespace orvex::companion;

namespace {

// Each int becomes one byte via char, so values from 0 to 255 give exactly those bytes.
QByteArray bytes(std::initializer_list<int> values)
{
    QByteArray result;
    for (const int value : values)
        result += char(value);
    return result;
}

socks5::Decoded decode(const QByteArray &request)
{
    // Views the array's bytes as unsigned without copying; the view is only valid while request
    // lives.
    return socks5::decodeRequest(
        std::span(reinterpret_cast<const std::uint8_t *>(request.constData()), std::size_t(request.size())));
}

// What the decoder said, as text: "more", "reply N" or "host:port/length".
QString verdict(const socks5::Decoded &decoded)
{
    // Asking for more means the decoder has not yet seen a whole request.
    if (std::holds_alternative<socks5::NeedMore>(decoded))
        return QStringLiteral("more");
    if (const auto *refuse = std::get_if<socks5::Refuse>(&decoded))
        return QStringLiteral("reply %1").arg(int(refuse->reply));
    // Anything that is neither NeedMore nor Refuse must be a Target; length is how many bytes the
    // request took.
    const auto &target = std::get<socks5::Target>(decoded);
    return QStringLiteral("%1:%2/%3").arg(QString::fromStdString(target.host)).arg(target.port).arg(target.length);
}

} // namespace

// The local proxy's parsers of what local programs send: the HTTP proxy's
// request head and the SOCKS5 request.
class LocalProxyParsersTest : public QObject
{
    Q_OBJECT

private slots:
    void httpRequests_data()
    {
        QTest::addColumn<QByteArray>("head");
        QTest::addColumn<QString>("destination");   // host:port, or the refusal
        QTest::addColumn<QByteArray>("originHead");
        // CONNECT carries no head to forward, so originHead stays empty.
        QTest::newRow("CONNECT") << QByteArray("CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\n")
                                 << "example.com:443" << QByteArray();
        // The request line becomes origin form, Host becomes the URL's authority with its port,
        // hop-by-hop headers are dropped whatever their case, other headers keep their order, and
        // Connection: close is appended.
        QTest::newRow("absolute form, Host rewritten to the authority, hop-by-hop headers gone")
            << QByteArray("GET http://example.com:8080/a?b=1 HTTP/1.1\r\nHost: elsewhere.example\r\nAccept: */*\r\n"
                          "Proxy-Connection: keep-alive\r\nKEEP-ALIVE: 300\r\nproxy-authorization: Basic eA==\r\n"
                          "Te: trailers\r\nUpgrade: h2c\r\nX-Kept: 1\r\n\r\n")
            << "example.com:8080"
            << QByteArray("GET /a?b=1 HTTP/1.1\r\nHost: example.com:8080\r\nAccept: */*\r\nX-Kept: 1\r\nConnection: close\r\n\r\n");
        // Connection lists X-Secret and Foo with odd spacing; both are removed in any case. The
        // IPv6 host has no brackets in host but keeps them in Host, and the port defaults to 80.
        QTest::newRow("headers named in Connection, in any spelling")
            << QByteArray("POST http://[2001:db8::1]/form HTTP/1.0\r\nConnection: X-Secret , close,Foo\r\n"
                          "x-SECRET: a\r\nfoo: b\r\nTransfer-Encoding: chunked\r\nX-Other: c\r\n\r\n")
            << "2001:db8::1:80"
            << QByteArray("POST /form HTTP/1.0\r\nHost: [2001:db8::1]\r\nTransfer-Encoding: chunked\r\nX-Other: c\r\n"
                          "Connection: close\r\n\r\n");
        // A missing path becomes "/", and a Host header is added when none was sent, without a
        // port when the URL gave none.
        QTest::newRow("no path") << QByteArray("GET http://example.com HTTP/1.1\r\n\r\n") << "example.com:80"
                                 << QByteArray("GET / HTTP/1.1\r\nHost: example.com\r\nConnection: close\r\n\r\n");
        // A head that uses bare LF throughout gets a different refusal from one that mixes line
        // ends.
        QTest::newRow("bare LF line ends") << QByteArray("GET http://example.com/ HTTP/1.1\nHost: a\n\n")
                                           << "malformed request head" << QByteArray();
        QTest::newRow("a bare LF inside the head") << QByteArray("GET http://example.com/ HTTP/1.1\r\nHost: a\nX: b\r\n\r\n")
                                                   << "line ends other than CRLF" << QByteArray();
        QTest::newRow("a bare CR inside the head") << QByteArray("GET http://example.com/ HTTP/1.1\r\nHost: a\rX: b\r\n\r\n")
                                                   << "line ends other than CRLF" << QByteArray();
        QTest::newRow("blank before the colon") << QByteArray("GET http://example.com/ HTTP/1.1\r\nHost : a\r\n\r\n")
                                                << "malformed header line" << QByteArray();
        QTest::newRow("tab before the colon") << QByteArray("GET http://example.com/ HTTP/1.1\r\nHost\t: a\r\n\r\n")
                                              << "malformed header line" << QByteArray();
        QTest::newRow("folded header line") << QByteArray("GET http://example.com/ HTTP/1.1\r\nX-A: a\r\n b\r\n\r\n")
                                            << "malformed header line" << QByteArray();
        QTest::newRow("no colon") << QByteArray("GET http://example.com/ HTTP/1.1\r\nX-A\r\n\r\n") << "malformed header line"
                                  << QByteArray();
        QTest::newRow("two blanks in the request line") << QByteArray("GET  http://example.com/ HTTP/1.1\r\n\r\n")
                                                        << "malformed request line" << QByteArray();
        QTest::newRow("HTTP/2") << QByteArray("GET http://example.com/ HTTP/2.0\r\n\r\n") << "malformed request line"
                                << QByteArray();
        QTest::newRow("origin form") << QByteArray("GET / HTTP/1.1\r\nHost: a\r\n\r\n")
                                     << "only CONNECT and absolute http:// requests are proxied" << QByteArray();
        QTest::newRow("user information") << QByteArray("GET http://user@example.com/ HTTP/1.1\r\n\r\n")
                                          << "invalid request target" << QByteArray();
        QTest::newRow("CONNECT without port") << QByteArray("CONNECT example.com HTTP/1.1\r\n\r\n") << "invalid request target"
                                              << QByteArray();
        QTest::newRow("a host no name can have") << QByteArray("CONNECT a/b:443 HTTP/1.1\r\n\r\n") << "invalid request target"
                                                 << QByteArray();
    }

    void httpRequests()
    {
        QFETCH(QByteArray, head);
        QFETCH(QString, destination);
        QFETCH(QByteArray, originHead);
        try {
            // A refusal comes as BadRequest, whose what() text is compared against the same
            // destination column.
            const ProxyRequest request = parseProxyRequest(head.toStdString());
            QCOMPARE(QString::fromStdString(request.host) + QLatin1Char(':') + QString::number(request.port), destination);
            QCOMPARE(QByteArray::fromStdString(request.originHead), originHead);
        } catch (const BadRequest &error) {
            QCOMPARE(QString::fromLatin1(error.what()), destination);
        }
    }

    void socksRequests_data()
    {
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<QString>("verdict");
        // Each request is 4 header bytes, the address, then a two-byte big-endian port: 1, 187
        // gives 256 + 187 = 443, and IPv4 takes 4 + 4 + 2 = 10 bytes.
        QTest::newRow("IPv4") << bytes({5, 1, 0, 1, 93, 184, 216, 34, 1, 187}) << "93.184.216.34:443/10";
        // The domain takes a length byte, here 3, then "a.b": 4 + 1 + 3 + 2 = 10 bytes.
        QTest::newRow("domain") << bytes({5, 1, 0, 3, 3, 'a', '.', 'b', 0, 80}) << "a.b:80/10";
        // Sixteen address bytes give 4 + 16 + 2 = 22, and the host is written compressed without
        // brackets.
        QTest::newRow("IPv6") << bytes({5, 1, 0, 4, 0x20, 1, 0xd, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 80})
                              << "2001:db8::1:80/22";
        // The three trailing bytes are not counted: the length stays 10, not 13.
        QTest::newRow("bytes after the request are not the request's")
            << bytes({5, 1, 0, 1, 1, 2, 3, 4, 0, 80, 'G', 'E', 'T'}) << "1.2.3.4:80/10";
        QTest::newRow("BIND") << bytes({5, 2, 0, 1, 1, 2, 3, 4, 0, 80}) << "reply 7";
        QTest::newRow("UDP ASSOCIATE") << bytes({5, 3, 0, 1, 1, 2, 3, 4, 0, 80}) << "reply 7";
        QTest::newRow("unknown address type") << bytes({5, 1, 0, 9, 0}) << "reply 8";
        QTest::newRow("version 4") << bytes({4, 1, 0, 1, 1, 2, 3, 4, 0, 80}) << "reply 1";
        QTest::newRow("port 0") << bytes({5, 1, 0, 1, 1, 2, 3, 4, 0, 0}) << "reply 4";
        QTest::newRow("empty domain") << bytes({5, 1, 0, 3, 0, 0, 80}) << "reply 4";
    }

    void socksRequests()
    {
        QFETCH(QByteArray, request);
        QFETCH(QString, verdict);
        QCOMPARE(::verdict(decode(request)), verdict);
    }

    // Nothing is answered before the request is complete.
    void everyStrictPrefixOfARequestAsksForMore()
    {
        // 4 header bytes, a length byte of 11, "example.com" and a two-byte port: 18 bytes in all.
        const QByteArray domain = bytes({5, 1, 0, 3, 11}) + "example.com" + bytes({1, 187});
        // Fifteen zero bytes and then 1 make the 16 address bytes; 0, 80 is the port, for 22 bytes
        // in all.
        const QByteArray ipv6 = bytes({5, 1, 0, 4}) + QByteArray(15, '\0') + bytes({1, 0, 80});
        for (const QByteArray &request : {domain, ipv6}) {
            // Every length from 0 up to one short of the whole, the empty prefix included, must
            // ask for more.
            for (qsizetype length = 0; length < request.size(); ++length)
                QCOMPARE(::verdict(decode(request.left(length))), QStringLiteral("more"));
            // The whole request must decode to a Target.
            QVERIFY(std::holds_alternative<socks5::Target>(decode(request)));
        }
    }
};

QTEST_GUILESS_MAIN(LocalProxyParsersTest)
#include "test_local_proxy_parsers.moc"
