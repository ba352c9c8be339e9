#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>

#include <cerrno>
#include <cstring>

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

// A network of the test's own: the test process moves into new network and
// mount namespaces (it needs root, as CI has), where only loopback exists,
// and gives it the addresses and the hosts file it needs. Every program the
// test starts afterwards lives there too; nothing leaves the machine.
namespace orvex::test {

inline bool runIp(const QStringList &arguments)
{
    QProcess ip;
    ip.start(QStringLiteral("ip"), arguments);
    return ip.waitForFinished(10000) && ip.exitStatus() == QProcess::NormalExit && ip.exitCode() == 0;
}

// Empty when entered, else why not.
inline QString enterPrivateNetwork()
{
    if (::geteuid() != 0)
        return QStringLiteral("a network namespace of its own needs root");
    if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0)
        return QStringLiteral("unshare failed: ") + QString::fromLocal8Bit(strerror(errno));
    // Mounts made here stay here.
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return QStringLiteral("cannot make the mounts private");
    if (!runIp({QStringLiteral("link"), QStringLiteral("set"), QStringLiteral("lo"), QStringLiteral("up")}))
        return QStringLiteral("cannot bring loopback up");
    return {};
}

// An address with its prefix ("81.2.69.160/26") on the loopback interface.
inline bool addInterfaceAddress(const QString &cidr)
{
    QStringList arguments{QStringLiteral("addr"), QStringLiteral("add"), cidr, QStringLiteral("dev"), QStringLiteral("lo")};
    if (cidr.contains(QLatin1Char(':')))
        arguments << QStringLiteral("nodad");
    return runIp(arguments);
}

// The file the resolver reads instead of /etc/hosts, for this namespace.
inline bool replaceHostsFile(const QString &path)
{
    return ::mount(path.toLocal8Bit().constData(), "/etc/hosts", nullptr, MS_BIND, nullptr) == 0;
}

} // namespace orvex::test
