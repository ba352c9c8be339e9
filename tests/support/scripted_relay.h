#pragma once

#include "support/test_tls.h"

#include <QByteArray>
#include <QMap>
#include <QSslSocket>
#include <QString>
#include <QTcpServer>

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

namespace orvex::test {

// A contributor endpoint the test drives line by line: it accepts an
// agent's hello with "200 sharing", sends the control lines the test
// writes (OPEN, ADDRESS, PING) and records every data connection's header.
class ScriptedRelay : public QTcpServer
{
public:
    explicit ScriptedRelay(TestCertificateAuthority &ca);
    ~ScriptedRelay() override;

    // Runs the event loop until an agent has said hello and been accepted.
    bool waitForAgent(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    void sendControlLine(const QByteArray &line);   // "\n" is added
    // The fields of the data connection that answered streamId, once it came.
    std::optional<QMap<QString, QString>> waitForAnswer(const QString &streamId,
                                                        std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // The data connection that answered streamId with "ok": bytes to and from the destination.
    QSslSocket *dataConnection(const QString &streamId);
    // Data connections so far, answered or not.
    int dataConnections() const;
    // The fields of the agent's hello.
    QMap<QString, QString> agentHello() const;
    // Connections that are still open, the control connection included.
    int openConnections() const;

    // 64 lower-case hex digits made from n, a stream id the agent accepts.
    static QString streamId(int n);

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    struct Connection
    {
        QSslSocket socket;
        QByteArray received;
        bool headerDone = false;
        QByteArray greeting;
        QMap<QString, QString> fields;
    };
    void headerArrived(Connection &connection);

    ServerIdentity m_identity;
    std::vector<std::unique_ptr<Connection>> m_connections;
    Connection *m_control = nullptr;
};

} // namespace orvex::test
