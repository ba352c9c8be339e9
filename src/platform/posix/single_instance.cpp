#include "platform/single_instance.h"

#include "platform/environment.h"

#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>

#include <unistd.h>

namespace orvex::platform {

namespace {

// Only the start-up path blocks on these, before the window exists.
constexpr int kConnectLimitMs = 1000;
constexpr int kDeliveryLimitMs = 1000;
const QByteArray kShowRequest = "show\n";

// The user's runtime folder is private to the user; the shared temporary
// folder is the fallback, with the user's id in the name.
QString socketPath(const QString &name)
{
    const std::optional<QString> runtimeFolder = environmentVariable("XDG_RUNTIME_DIR");
    if (runtimeFolder && !runtimeFolder->isEmpty() && QDir(*runtimeFolder).exists())
        return QDir(*runtimeFolder).filePath(name);
    return QDir(QDir::tempPath()).filePath(name + QLatin1Char('-') + QString::number(::getuid()));
}

class LocalSocketInstance final : public SingleInstance
{
public:
    explicit LocalSocketInstance(QString path) : m_path(std::move(path)) {}

    Claim claim() override
    {
        if (askRunningInstance())
            return Claim::AnotherRunning;
        // Nobody answers: whatever is left at the path belongs to an instance
        // that was killed.
        QLocalServer::removeServer(m_path);
        m_server = new QLocalServer(this);
        m_server->setSocketOptions(QLocalServer::UserAccessOption);
        if (!m_server->listen(m_path)) {
            // Another start won the race to the path in the meantime.
            return askRunningInstance() ? Claim::AnotherRunning : Claim::Failed;
        }
        connect(m_server, &QLocalServer::newConnection, this, &LocalSocketInstance::acceptRequests);
        return Claim::First;
    }

private:
    bool askRunningInstance() const
    {
        QLocalSocket socket;
        socket.connectToServer(m_path);
        if (!socket.waitForConnected(kConnectLimitMs))
            return false;
        socket.write(kShowRequest);
        const bool delivered = socket.waitForBytesWritten(kDeliveryLimitMs);
        socket.disconnectFromServer();
        return delivered;
    }

    void acceptRequests()
    {
        while (QLocalSocket *client = m_server->nextPendingConnection()) {
            connect(client, &QLocalSocket::disconnected, client, &QObject::deleteLater);
            connect(client, &QLocalSocket::readyRead, this, [this, client] {
                if (!client->canReadLine())
                    return;
                if (client->readLine() == kShowRequest)
                    emit showRequested();
                client->disconnectFromServer();
            });
        }
    }

    QString m_path;
    QLocalServer *m_server = nullptr;
};

} // namespace

std::unique_ptr<SingleInstance> createSingleInstance(const QString &name, const QString &)
{
    return std::make_unique<LocalSocketInstance>(socketPath(name));
}

} // namespace orvex::platform
