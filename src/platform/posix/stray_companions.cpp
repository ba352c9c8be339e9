#include "platform/stray_companions.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>

#include <arpa/inet.h>
#include <csignal>
#include <sys/types.h>
#include <unistd.h>

#include <optional>

// The same decisions as the Windows cleanup script, over /proc: listening
// sockets from /proc/net/tcp, their owners from the socket links under
// /proc/PID/fd, image names from /proc/PID/exe (or comm), command lines from
// /proc/PID/cmdline and parents from /proc/PID/stat.

namespace orvex::platform {

namespace {

// Files that cannot be read, or that have vanished, give empty data, which callers treat as
// nothing known.
QByteArray readProcFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

QString procPath(pid_t pid, const char *entry)
{
    return QStringLiteral("/proc/%1/%2").arg(pid).arg(QLatin1String(entry));
}

bool processExists(pid_t pid)
{
    return QFileInfo::exists(QStringLiteral("/proc/%1").arg(pid));
}

std::optional<QString> imageName(pid_t pid)
{
    // For a replaced or removed binary the link ends in " (deleted)", which is chopped off so the
    // name still matches.
    QString target = QFile::symLinkTarget(procPath(pid, "exe"));
    const QString deleted = QStringLiteral(" (deleted)");
    if (target.endsWith(deleted))
        target.chop(deleted.size());
    if (!target.isEmpty())
        return QFileInfo(target).fileName();
    // Without access to exe (another user's process) the kernel's short name still tells.
    const QByteArray comm = readProcFile(procPath(pid, "comm")).trimmed();
    if (comm.isEmpty())
        return std::nullopt;
    return QString::fromLocal8Bit(comm);
}

QString commandLine(pid_t pid)
{
    // Arguments are NUL-separated with a trailing NUL; e.g. "tool\0-m\0x\0" becomes "tool -m x".
    QByteArray raw = readProcFile(procPath(pid, "cmdline"));
    if (raw.endsWith('\0'))
        raw.chop(1);
    raw.replace('\0', ' ');
    return QString::fromLocal8Bit(raw);
}

std::optional<pid_t> parentOf(pid_t pid)
{
    const QByteArray stat = readProcFile(procPath(pid, "stat"));
    // "PID (comm) STATE PPID ..."; comm may hold blanks and parentheses.
    const qsizetype close = stat.lastIndexOf(')');
    // The fields after the last ')' are the state, then PPID, so fields.at(1) is the parent; e.g.
    // "42 (a) b) S 7 ..." gives 7.
    if (close < 0)
        return std::nullopt;
    const QList<QByteArray> fields = stat.mid(close + 1).simplified().split(' ');
    if (fields.size() < 2)
        return std::nullopt;
    bool ok = false;
    const long parent = fields.at(1).toLong(&ok);
    return ok ? std::optional<pid_t>(static_cast<pid_t>(parent)) : std::nullopt;
}

QList<pid_t> runningProcesses()
{
    QList<pid_t> pids;
    // Only all-digit folder names parse as PIDs; others such as "self" fail toLong and are
    // skipped.
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &entry : entries) {
        bool ok = false;
        const long pid = entry.toLong(&ok);
        if (ok && pid > 0)
            pids.append(static_cast<pid_t>(pid));
    }
    return pids;
}

// Socket inodes of the IPv4 listeners on 127.0.0.1 at the given ports.
QSet<QByteArray> loopbackListenerInodes(const QList<quint16> &ports)
{
    QSet<QByteArray> inodes;
    const QList<QByteArray> lines = readProcFile(QStringLiteral("/proc/net/tcp")).split('\n');
    // htonl gives the same network-order word the kernel prints, so the comparison holds on either
    // byte order.
    const quint32 loopback = htonl(INADDR_LOOPBACK);
    // Starts at 1 to skip the header line; the empty piece after the final newline fails the
    // field-count check.
    for (qsizetype i = 1; i < lines.size(); ++i) {
        // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode
        const QList<QByteArray> fields = lines.at(i).simplified().split(' ');
        // State 0A is a listening socket; fields.at(9) is its inode.
        if (fields.size() < 10 || fields.at(3) != "0A")
            continue;
        const QList<QByteArray> local = fields.at(1).split(':');
        if (local.size() != 2)
            continue;
        bool addressOk = false;
        bool portOk = false;
        // The kernel prints the address as the raw 32-bit word in network order.
        const quint32 address = local.at(0).toUInt(&addressOk, 16);
        // The port is hex too, e.g. 1F90 is 8080.
        const quint16 port = static_cast<quint16>(local.at(1).toUInt(&portOk, 16));
        if (addressOk && portOk && address == loopback && ports.contains(port))
            inodes.insert(fields.at(9));
    }
    return inodes;
}

QList<pid_t> ownersOf(const QSet<QByteArray> &inodes)
{
    QList<pid_t> owners;
    if (inodes.isEmpty())
        return owners;
    for (pid_t pid : runningProcesses()) {
        const QDir fds(procPath(pid, "fd"));
        // Socket links point at no real file, so System is needed to list them; an fd folder of
        // another user's process cannot be read and lists nothing.
        const QStringList links = fds.entryList(QDir::System | QDir::Files | QDir::NoDotAndDotDot);
        for (const QString &link : links) {
            const QString target = QFile::symLinkTarget(fds.filePath(link));
            // Qt resolves "socket:[INODE]" relative to the fd folder.
            const qsizetype open = target.lastIndexOf(QStringLiteral("socket:["));
            if (open < 0 || !target.endsWith(QLatin1Char(']')))
                continue;
            // Takes the digits between "socket:[" (8 characters) and the closing ']'; e.g.
            // ".../socket:[12345]" gives "12345".
            const QByteArray inode = target.mid(open + 8, target.size() - open - 9).toLatin1();
            if (inodes.contains(inode)) {
                owners.append(pid);
                // One matching socket is enough, and each process is listed at most once.
                break;
            }
        }
    }
    return owners;
}

bool isStray(pid_t pid, const StrayCompanionRule &rule)
{
    const std::optional<QString> image = imageName(pid);
    // Image names compare case-insensitively, and the marker must then appear anywhere in the
    // command line.
    if (!image || image->compare(rule.imageName, Qt::CaseInsensitive) != 0)
        return false;
    if (!commandLine(pid).contains(rule.commandLineMarker, Qt::CaseInsensitive))
        return false;
    const std::optional<pid_t> parent = parentOf(pid);
    // A process with no parent, a parent that has ended, or a parent whose image cannot be read
    // counts as stray.
    if (!parent || *parent <= 0 || !processExists(*parent))
        return true;
    const std::optional<QString> parentImage = imageName(*parent);
    if (!parentImage)
        return true;
    // A living parent whose image is one of the rule's shells spares the process.
    for (const QString &shell : rule.shellImageNames)
        if (parentImage->compare(shell, Qt::CaseInsensitive) == 0)
            return false;
    return true;
}

} // namespace

QCoro::Task<> stopStrayCompanions(StrayCompanionRule rule)
{
    // With no ports, every process on the system is checked against the rule.
    const QList<pid_t> candidates =
        rule.listeningPorts.isEmpty() ? runningProcesses() : ownersOf(loopbackListenerInodes(rule.listeningPorts));
    const pid_t self = ::getpid();
    for (pid_t pid : candidates) {
        // The caller itself is never killed, even if it matches. SIGKILL cannot be caught, so the
        // companion gets no chance to clean up.
        if (pid != self && isStray(pid, rule))
            ::kill(pid, SIGKILL);
    }
    // All work above runs synchronously; the coroutine completes without suspending.
    co_return;
}

} // namespace orvex::platform
