/*
 * Derives the machine identity sent to the relay. _windowsMachineGuid runs the registry tool as a
 * child process and takes the GUID from its output, machineHash prefixes and hashes it, and
 * installedMachineId chains the two, turning every failure into empty text. Each wait on the
 * process is bounded by the timeout, with a kill and a short grace wait when the tool overruns.
 */
#include "services/machine_id.h"

#include "core/build_settings.h"
#include "core/errors.h"
#include "core/signal_wait.h"

#include <QCryptographicHash>
#include <QProcess>
#include <QRegularExpression>

namespace orvex {

QCoro::Task<std::optional<QString>> _windowsMachineGuid(QString registryTool, std::chrono::milliseconds timeout)
{
    // /reg:64 reads the native view whatever the bitness of this process.
    const QStringList arguments{QStringLiteral("query"), QStringLiteral("HKLM\\SOFTWARE\\Microsoft\\Cryptography"),
                                QStringLiteral("/v"), QStringLiteral("MachineGuid"), QStringLiteral("/reg:64")};
    QProcess process;
    process.setProgram(registryTool);
    process.setArguments(arguments);
    process.start(QIODevice::ReadOnly);
    // start() may already have failed; only a process still starting is waited on, up to the
    // timeout, for started or errorOccurred.
    if (process.state() == QProcess::Starting)
        co_await firstSignal(&process, timeout, &QProcess::started, &QProcess::errorOccurred);
    if (process.state() == QProcess::NotRunning && process.error() == QProcess::FailedToStart)
        throw ProcessError(registryTool, arguments, process.errorString());

    bool finished = process.state() == QProcess::NotRunning;
    // Bounded by the same timeout; false means the tool was still running when it ran out.
    if (!finished)
        finished = co_await firstSignal(&process, timeout, &QProcess::finished);
    if (!finished) {
        process.kill();
        // Up to five seconds for the killed tool to end before the error is raised.
        co_await firstSignal(&process, std::chrono::milliseconds(std::chrono::seconds(5)), &QProcess::finished);
        throw ProcessError(registryTool, arguments, QStringLiteral("The registry tool did not finish in time."));
    }
    const QString output = QString::fromLocal8Bit(process.readAllStandardOutput());
    // A non-zero exit gives none, like a missing value, rather than an error.
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        co_return std::nullopt;

    // Example: a line "MachineGuid    REG_SZ    abcd-1234" captures "abcd-1234", the text after
    // REG_SZ up to the next whitespace.
    static const QRegularExpression valueLine(QStringLiteral("MachineGuid\\s+REG_SZ\\s+(\\S+)"));
    const QRegularExpressionMatch match = valueLine.match(output);
    if (!match.hasMatch())
        co_return std::nullopt;
    co_return match.captured(1);
}

QString machineHash(const QString &value)
{
    // Example: " ABC \n" becomes "abc", so case and surrounding space never change the hash.
    const QString normalized = value.trimmed().toLower();
    if (normalized.isEmpty())
        return {};
    const QByteArray input = QByteArray(settings::kMachineHashPrefix) + normalized.toUtf8();
    return QString::fromLatin1(QCryptographicHash::hash(input, QCryptographicHash::Sha256).toHex());
}

QCoro::Task<QString> installedMachineId(QString registryTool, std::chrono::milliseconds timeout)
{
    std::optional<QString> guid;
    try {
        guid = co_await _windowsMachineGuid(std::move(registryTool), timeout);
    } catch (...) {
        co_return QString();
    }
    // A missing GUID becomes empty text, which machineHash turns into empty text.
    co_return machineHash(guid.value_or(QString()));
}

} // namespace orvex
