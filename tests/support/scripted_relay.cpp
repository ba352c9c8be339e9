/*
 * Runs a TLS listener on a loopback port and keeps each accepted connection until destruction.
 * Each connection's bytes are buffered until a blank line ends its header. The first header line
 * is the greeting, and later "name: value" lines become fields. The connection that greets with
 * "ORVEX-AGENT/1" becomes the control connection, while "ORVEX-DATA/1" connections are matched to
 * streams by their "stream" field. The wait methods spin the event loop so these reads can happen.
 */
#include "support/scripted_relay.h"

#include "support/run_task.h"

namespace orvex::test {

ScriptedRelay::ScriptedRelay(TestCertificateAuthority &ca) : m_identity(ca.issueServerIdentity())
{
    // Port 0 lets the system pick a free port; a failed listen ends the test process.
    if (!listen(QHostAddress::LocalHost, 0))
        qFatal("cannot listen on 127.0.0.1");
}

ScriptedRelay::~ScriptedRelay()
{
    // Stops accepting first. The control pointer is cleared before the connections it points into
    // are destroyed.
    close();
    m_control = nullptr;
    m_connections.clear();
}

void ScriptedRelay::incomingConnection(qintptr descriptor)
{
    // The raw pointer captured by the readyRead lambda stays valid because the unique_ptr is kept
    // in m_connections until destruction.
    auto owned = std::make_unique<Connection>();
    Connection *connection = owned.get();
    connection->socket.setSocketDescriptor(descriptor);
    connection->socket.setLocalCertificate(m_identity.certificate);
    connection->socket.setPrivateKey(m_identity.key);
    QObject::connect(&connection->socket, &QSslSocket::readyRead, &connection->socket, [this, connection] {
        // Once the header is parsed, later bytes stay in the socket for whoever reads it, for
        // example through dataConnection.
        if (connection->headerDone)
            return;
        connection->received += connection->socket.readAll();
        if (connection->received.contains("\n\n"))
            headerArrived(*connection);
    });
    connection->socket.startServerEncryption();
    m_connections.push_back(std::move(owned));
}

void ScriptedRelay::headerArrived(Connection &connection)
{
    connection.headerDone = true;
    // Only "\n" line ends are recognised, and bytes past the blank line are ignored. For example,
    // "ORVEX-DATA/1\nstream: ab\n\n" gives the greeting "ORVEX-DATA/1" and the field stream=ab.
    const qsizetype end = connection.received.indexOf("\n\n");
    const QList<QByteArray> lines = connection.received.left(end).split('\n');
    connection.greeting = lines.value(0);
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const qsizetype colon = lines[i].indexOf(':');
        // Lines without a name before the colon are skipped, and a repeated name overwrites the
        // earlier value.
        if (colon > 0)
            connection.fields.insert(QString::fromUtf8(lines[i].left(colon)),
                                     QString::fromUtf8(lines[i].mid(colon + 1).trimmed()));
    }
    // A later agent hello replaces the control connection.
    if (connection.greeting == "ORVEX-AGENT/1") {
        m_control = &connection;
        connection.socket.write("200 sharing\n");
    }
}

bool ScriptedRelay::waitForAgent(std::chrono::milliseconds timeout)
{
    return waitUntil([this] { return m_control != nullptr; }, timeout);
}

void ScriptedRelay::sendControlLine(const QByteArray &line)
{
    if (m_control)
        m_control->socket.write(line + "\n");
}

std::optional<QMap<QString, QString>> ScriptedRelay::waitForAnswer(const QString &streamId,
                                                                   std::chrono::milliseconds timeout)
{
    const auto find = [&]() -> Connection * {
        for (const auto &connection : m_connections)
            if (connection->greeting == "ORVEX-DATA/1" && connection->fields.value(QStringLiteral("stream")) == streamId)
                return connection.get();
        return nullptr;
    };
    if (!waitUntil([&] { return find() != nullptr; }, timeout))
        return std::nullopt;
    return find()->fields;
}

QSslSocket *ScriptedRelay::dataConnection(const QString &streamId)
{
    for (const auto &connection : m_connections)
        if (connection->greeting == "ORVEX-DATA/1" && connection->fields.value(QStringLiteral("stream")) == streamId)
            return &connection->socket;
    return nullptr;
}

int ScriptedRelay::dataConnections() const
{
    int count = 0;
    for (const auto &connection : m_connections)
        count += connection->greeting == "ORVEX-DATA/1" ? 1 : 0;
    return count;
}

QMap<QString, QString> ScriptedRelay::agentHello() const
{
    return m_control ? m_control->fields : QMap<QString, QString>();
}

int ScriptedRelay::openConnections() const
{
    int count = 0;
    for (const auto &connection : m_connections)
        count += connection->socket.state() == QAbstractSocket::ConnectedState ? 1 : 0;
    return count;
}

// For example, n = 255 gives 62 zeros followed by "ff".
QString ScriptedRelay::streamId(int n)
{
    return QStringLiteral("%1").arg(n, 64, 16, QLatin1Char('0'));
}

} // namespace orvex::test
