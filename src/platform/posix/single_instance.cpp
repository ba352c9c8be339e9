#include "platform/single_instance.h"

#include "platform/environment.h"

#include <QDir>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>

#include <cerrno>
#include <optional>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvex::platform {

namespace {

// Only the start-up path blocks on these, before the window exists.
constexpr int kConnectLimitMs = 1000;
constexpr int kDeliveryLimitMs = 1000;
const QByteArray kShowRequest = "show\n";

// The user's runtime folder is private to the user. The fallback lives in
// the shared temporary folder, so it is used only as a folder of our own
// that nobody else can enter.
std::optional<QString> privateFolder()
{
    const std::optional<QString> runtimeFolder = environmentVariable("XDG_RUNTIME_DIR");
    if (runtimeFolder && !runtimeFolder->isEmpty() && QDir(*runtimeFolder).exists())
        return *runtimeFolder;
    const QString folder =
        QDir(QDir::tempPath()).filePath(QStringLiteral("orvexproxy-") + QString::number(::getuid()));
    const QByteArray encoded = QFile::encodeName(folder);
    if (::mkdir(encoded.constData(), 0700) != 0 && errno != EEXIST)
        return std::nullopt;
    struct stat status {};
    if (::lstat(encoded.constData(), &status) != 0 || !S_ISDIR(status.st_mode) || status.st_uid != ::getuid()
        || (status.st_mode & 0077) != 0)
        return std::nullopt;
    return folder;
}

// Held while a start looks for the running instance and, finding none, takes
// its place. The system lets go of it when its holder dies; a holder keeps
// it for at most the two limits above, so the wait is bounded.
class StartLock
{
public:
    explicit StartLock(const QString &path)
        : m_descriptor(::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600))
    {
        if (m_descriptor < 0)
            return;
        int result = 0;
        do {
            result = ::flock(m_descriptor, LOCK_EX);
        } while (result != 0 && errno == EINTR);
        m_held = result == 0;
    }
    ~StartLock()
    {
        if (m_descriptor >= 0)
            ::close(m_descriptor);
    }
    StartLock(const StartLock &) = delete;
    StartLock &operator=(const StartLock &) = delete;

    bool held() const { return m_held; }

private:
    int m_descriptor;
    bool m_held = false;
};

class LocalSocketInstance final : public SingleInstance
{
public:
    LocalSocketInstance(QString path, QString lockPath) : m_path(std::move(path)), m_lockPath(std::move(lockPath)) {}

    Claim claim() override
    {
        if (m_path.isEmpty())
            return Claim::Failed;
        // Two starts at once must not both find nobody and both listen.
        const StartLock lock(m_lockPath);
        if (!lock.held())
            return Claim::Failed;
        if (askRunningInstance())
            return Claim::AnotherRunning;
        // Nobody answers: whatever is left at the path belongs to an instance
        // that was killed.
        QLocalServer::removeServer(m_path);
        m_server = new QLocalServer(this);
        m_server->setSocketOptions(QLocalServer::UserAccessOption);
        if (!m_server->listen(m_path))
            return Claim::Failed;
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
    QString m_lockPath;
    QLocalServer *m_server = nullptr;
};

} // namespace

std::unique_ptr<SingleInstance> createSingleInstance(const QString &name, const QString &)
{
    const std::optional<QString> folder = privateFolder();
    if (!folder)
        return std::make_unique<LocalSocketInstance>(QString(), QString());
    const QDir dir(*folder);
    return std::make_unique<LocalSocketInstance>(dir.filePath(name), dir.filePath(name + QStringLiteral(".lock")));
}

} // namespace orvex::platform
