#pragma once

#include "support/test_tls.h"

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QUrl>

#include <chrono>
#include <functional>
#include <optional>
#include <utility>

class QTcpServer;
class QTcpSocket;

namespace orvex::test {

using HeaderList = QList<std::pair<QByteArray, QByteArray>>;

struct RecordedRequest
{
    QByteArray method;
    QByteArray target;     // path and query, as sent
    HeaderList headers;    // in the order received
    QByteArray body;
    QHostAddress peerAddress;   // where the connection came from

    QByteArray header(const QByteArray &name) const;   // case-insensitive; empty when absent
    bool hasHeader(const QByteArray &name) const;
    QList<QByteArray> headerNames() const;              // lower case, in order
};

struct ScriptedResponse
{
    int status = 200;
    HeaderList headers;
    QByteArray body;
    // Without a declared length the body ends when the connection closes.
    bool declareLength = true;
    // Wait this long before answering at all.
    std::chrono::milliseconds delay{0};
    // Never answer (the connection stays open until the server goes).
    bool stall = false;
    // Send the head and only this many bytes of the body, then nothing more.
    std::optional<qsizetype> stallBodyAfter;

    static ScriptedResponse json(int status, const QByteArray &body);
    static ScriptedResponse redirect(const QUrl &target, int status = 302);
};

// A scripted HTTP/1.1 server on a loopback address, 127.0.0.1 unless told
// otherwise, or on another address of a network namespace the test made
// (HTTPS with an identity, plain HTTP without), that records every request it
// receives.
class TestHttpServer : public QObject
{
    Q_OBJECT
public:
    explicit TestHttpServer(std::optional<ServerIdentity> identity = std::nullopt,
                            const QHostAddress &address = QHostAddress(QHostAddress::LocalHost),
                            QObject *parent = nullptr);
    ~TestHttpServer() override;

    quint16 port() const;
    // "https://ADDRESS:PORT" or "http://ADDRESS:PORT" (127.0.0.1 unless told otherwise), no trailing slash.
    QString baseUrl() const;
    QUrl url(const QString &pathAndQuery) const;

    void setHandler(std::function<ScriptedResponse(const RecordedRequest &)> handler);
    // Answers every request the same way.
    void respondWith(ScriptedResponse response);

    const QList<RecordedRequest> &requests() const { return m_requests; }
    void clearRequests() { m_requests.clear(); }
    int connectionCount() const { return m_connections; }

private:
    void accept(QTcpSocket *socket);
    void handleData(QTcpSocket *socket);
    void answer(QTcpSocket *socket, const RecordedRequest &request);

    QTcpServer *m_server = nullptr;
    bool m_tls = false;
    std::function<ScriptedResponse(const RecordedRequest &)> m_handler;
    QList<RecordedRequest> m_requests;
    int m_connections = 0;
};

} // namespace orvex::test
