#include "services/machine_id.h"

#include "core/build_settings.h"
#include "core/errors.h"

#include <QCryptographicHash>
#include <QProcess>
#include <QRegularExpression>

#include <qcoro/qcoroprocess.h>

namespace orvex {

QCoro::Task<std::optional<QString>> _windowsMachineGuid(QString registryTool, std::chrono::milliseconds timeout)
{
    // /reg:64 reads the native view whatever the bitness of this process.
    const QStringList arguments{QStringLiteral("query"), QStringLiteral("HKLM\\SOFTWARE\\Microsoft\\Cryptography"),
                                QStringLiteral("/v"), QStringLiteral("MachineGuid"), QStringLiteral("/reg:64")};
    QProcess process;
    process.setProgram(registryTool);
    process.setArguments(arguments);
    const bool started = co_await qCoro(process).start(QIODevice::ReadOnly);
    if (!started)
        throw ProcessError(registryTool, arguments, process.errorString());

    const bool finished = co_await qCoro(process).waitForFinished(timeout);
    if (!finished) {
        process.kill();
        co_await qCoro(process).waitForFinished(std::chrono::seconds(5));
        throw ProcessError(registryTool, arguments, QStringLiteral("The registry tool did not finish in time."));
    }
    const QString output = QString::fromLocal8Bit(process.readAllStandardOutput());
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        co_return std::nullopt;

    static const QRegularExpression valueLine(QStringLiteral("MachineGuid\\s+REG_SZ\\s+(\\S+)"));
    const QRegularExpressionMatch match = valueLine.match(output);
    if (!match.hasMatch())
        co_return std::nullopt;
    co_return match.captured(1);
}

QString machineHash(const QString &value)
{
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
    co_return machineHash(guid.value_or(QString()));
}

} // namespace orvex
