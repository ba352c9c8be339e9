/*
 * Runs an HTTP/1.1 test server over plain TCP or TLS that records each request and answers it from
 * a replaceable handler. Accepted sockets feed handleData, which keeps unparsed bytes on the
 * socket. It splits out complete requests by header end and Content-Length, records them and
 * passes each one to answer. answer writes the handler's ScriptedResponse at once or after its
 * delay, and can stall, truncate or close.
 */
#include "support/test_http_server.h"

#include <QPointer>
#include <QSslConfiguration>
#include <QSslServer>
#include <QSslSocket>
#include <QTcpServer>
#include <QTimer>

#include <stdexcept>

namespace orvex::test {

namespace {

const char *reasonPhrase(int status)
{
    switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 307: return "Temporary Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 426: return "Upgrade Required";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    // Unlisted statuses still produce a well-formed status line, with "Status" as the phrase.
    default: return "Status";
    }
}

// The name of the socket property holding bytes received but not yet parsed into a complete
// request.
constexpr char kBufferProperty[] = "orvexBuffer";

} // namespace

QByteArray RecordedRequest::header(const QByteArray &name) const
{
    // When a header repeats, the first match wins. A missing header gives an empty array, so a
    // missing Content-Length parses as 0.
    for (const auto &[key, value] : headers)
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    return {};
}

bool RecordedRequest::hasHeader(const QByteArray &name) const
{
    for (const auto &entry : headers)
        if (entry.first.compare(name, Qt::CaseInsensitive) == 0)
            return true;
    return false;
}

QList<QByteArray> RecordedRequest::headerNames() const
{
    QList<QByteArray> names;
    for (const auto &entry : headers)
        names.append(entry.first.toLower());
    return names;
}

ScriptedResponse ScriptedResponse::json(int status, const QByteArray &body)
{
    ScriptedResponse response;
    response.status = status;
    response.headers = {{"Content-Type", "application/json; charset=utf-8"}};
    response.body = body;
    return response;
}

ScriptedResponse ScriptedResponse::redirect(const QUrl &target, int status)
{
    ScriptedResponse response;
    response.status = status;
    // The redirect has no body and no Content-Type. answer still adds "Content-Length: 0" when
    // declareLength holds.
    response.headers = {{"Location", target.toEncoded()}};
    return response;
}

TestHttpServer::TestHttpServer(std::optional<ServerIdentity> identity, const QHostAddress &address, QObject *parent)
    : QObject(parent)
    , m_tls(identity.has_value())
{
    if (identity) {
        auto *server = new QSslServer(this);
        QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
        // The leaf certificate is sent first, followed by its chain. Peer verification is off, so
        // clients need no certificate of their own.
        configuration.setLocalCertificateChain(QList<QSslCertificate>{identity->certificate} + identity->chain);
        configuration.setPrivateKey(identity->key);
        configuration.setPeerVerifyMode(QSslSocket::VerifyNone);
        server->setSslConfiguration(configuration);
        // A refused handshake is part of some tests; it must not stop the server.
        connect(server, &QSslServer::errorOccurred, this, [](QSslSocket *socket) { socket->deleteLater(); });
        m_server = server;
    } else {
        m_server = new QTcpServer(this);
    }
    connect(m_server, &QTcpServer::pendingConnectionAvailable, this, [this] {
        // Drains every pending socket, since one signal may stand for several connections.
        while (QTcpSocket *socket = m_server->nextPendingConnection())
            accept(socket);
    });
    if (!m_server->listen(address, 0))
        throw std::runtime_error("test server cannot listen");
    // Until a test sets its own handler, every request gets 200 with "{}".
    respondWith(ScriptedResponse::json(200, "{}"));
}

TestHttpServer::~TestHttpServer() = default;

quint16 TestHttpServer::port() const
{
    return m_server->serverPort();
}

QString TestHttpServer::baseUrl() const
{
    const QHostAddress address = m_server->serverAddress();
    const QString host = address.protocol() == QAbstractSocket::IPv6Protocol
                             ? QLatin1Char('[') + address.toString() + QLatin1Char(']')
                             : address.toString();
    return QStringLiteral("%1://%2:%3").arg(m_tls ? "https" : "http", host).arg(port());
}

QUrl TestHttpServer::url(const QString &pathAndQuery) const
{
    return QUrl(baseUrl() + pathAndQuery);
}

void TestHttpServer::setHandler(std::function<ScriptedResponse(const RecordedRequest &)> handler)
{
    m_handler = std::move(handler);
}

void TestHttpServer::respondWith(ScriptedResponse response)
{
    m_handler = [response](const RecordedRequest &) { return response; };
}

void TestHttpServer::accept(QTcpSocket *socket)
{
    ++m_connections;
    // Parenting the socket to the server deletes any socket still left along with the server, and
    // a disconnect deletes it earlier. handleData runs once at once in case bytes arrived before
    // readyRead was connected.
    socket->setParent(this);
    connect(socket, &QTcpSocket::readyRead, this, [this, socket] { handleData(socket); });
    connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    handleData(socket);
}

void TestHttpServer::handleData(QTcpSocket *socket)
{
    // For example, a request that arrives as "GET / HTTP/1.1\r\nHost: x\r" and then "\n\r\n" has
    // no header end on the first read. Its bytes are saved, and the second read completes it.
    QByteArray buffer = socket->property(kBufferProperty).toByteArray() + socket->readAll();
    while (true) {
        const qsizetype headEnd = buffer.indexOf("\r\n\r\n");
        if (headEnd < 0)
            break;
        const QList<QByteArray> lines = buffer.left(headEnd).split('\n');
        // The request line "GET /a?b HTTP/1.1" gives the method "GET" and the target "/a?b".
        const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
        RecordedRequest request;
        request.peerAddress = socket->peerAddress();
        request.method = requestLine.value(0);
        request.target = requestLine.value(1);
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const QByteArray line = lines.at(i).trimmed();
            const qsizetype colon = line.indexOf(':');
            if (colon > 0)
                request.headers.append({line.left(colon).trimmed(), line.mid(colon + 1).trimmed()});
        }
        // A missing or unparsable length counts as 0. With the header end at 40 and a length of
        // 10, 54 buffered bytes (40 + 4 + 10) are needed before the request is taken.
        const qsizetype length = request.header("content-length").toLongLong();
        if (buffer.size() < headEnd + 4 + length)
            break;
        request.body = buffer.mid(headEnd + 4, length);
        // Removing the consumed bytes lets the loop handle a pipelined request queued behind this
        // one in the same buffer.
        buffer.remove(0, headEnd + 4 + length);
        m_requests.append(request);
        answer(socket, request);
    }
    socket->setProperty(kBufferProperty, buffer);
}

void TestHttpServer::answer(QTcpSocket *socket, const RecordedRequest &request)
{
    const ScriptedResponse response = m_handler(request);
    // A stalled response writes nothing and leaves the socket open.
    if (response.stall)
        return;
    // QPointer detects a socket deleted during the delay, for example after the client
    // disconnected.
    QPointer<QTcpSocket> target(socket);
    auto write = [target, response] {
        if (!target)
            return;
        QByteArray head = "HTTP/1.1 " + QByteArray::number(response.status) + ' ' + reasonPhrase(response.status) + "\r\n";
        for (const auto &[name, value] : response.headers)
            head += name + ": " + value + "\r\n";
        // Without a declared length, "Connection: close" is sent, and the body ends when the
        // server disconnects.
        if (response.declareLength)
            head += "Content-Length: " + QByteArray::number(response.body.size()) + "\r\n";
        else
            head += "Connection: close\r\n";
        // For example, stallBodyAfter = 5 with the body "abcdefghij" sends only "abcde" and leaves
        // the connection open.
        target->write(head + "\r\n" + response.body.left(response.stallBodyAfter.value_or(response.body.size())));
        if (response.stallBodyAfter)
            return;
        if (!response.declareLength)
            target->disconnectFromHost();
    };
    if (response.delay.count() > 0)
        QTimer::singleShot(response.delay, this, write);
    else
        write();
}

} // namespace orvex::test
