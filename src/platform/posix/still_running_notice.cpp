#include "platform/still_running_notice.h"

#include "platform/registry_tool.h"

#include <QProcess>
#include <QRegularExpression>
#include <QStringList>

#include <qcoro/qcoroprocess.h>

namespace orvex::platform {

namespace {

const QString kKey = QStringLiteral("HKCU\\Software\\OrvexProxy");
const QString kValue = QStringLiteral("StillRunningNoticeShown");

struct ToolOutcome
{
    bool succeeded = false;
    QByteArray standardOutput;
};

QCoro::Task<ToolOutcome> runRegistryTool(QStringList arguments)
{
    // Held in a unique_ptr so the QProcess lives across the suspensions and is destroyed when the
    // coroutine ends.
    auto process = std::make_unique<QProcess>();
    const bool started = co_await qCoro(*process).start(registryToolProgram(), arguments);
    if (!started)
        co_return ToolOutcome{};
    // -1 waits with no time limit.
    co_await qCoro(*process).waitForFinished(-1);
    ToolOutcome outcome;
    outcome.succeeded = process->exitStatus() == QProcess::NormalExit && process->exitCode() == 0;
    outcome.standardOutput = process->readAllStandardOutput();
    co_return outcome;
}

// The registry stand-in, driven with reg.exe's arguments.
class RegistryToolNoticeFlag final : public StillRunningNoticeFlag
{
public:
    QCoro::Task<std::optional<quint32>> read() override
    {
        const QStringList arguments{QStringLiteral("query"), kKey, QStringLiteral("/v"), kValue};
        const ToolOutcome outcome = co_await runRegistryTool(arguments);
        // Any failed run reads as no value.
        if (!outcome.succeeded)
            co_return std::nullopt;
        // Matches a line such as "    StillRunningNoticeShown    REG_DWORD    0x1";
        // MultilineOption lets ^ and $ match at each line of the output.
        static const QRegularExpression pattern(QStringLiteral("^\\s*StillRunningNoticeShown\\s+REG_DWORD\\s+0x([0-9a-fA-F]+)\\s*$"),
                                                QRegularExpression::MultilineOption | QRegularExpression::CaseInsensitiveOption);
        const QRegularExpressionMatch match = pattern.match(QString::fromLocal8Bit(outcome.standardOutput));
        if (!match.hasMatch())
            co_return std::nullopt;
        bool ok = false;
        // The capture is hex, so "0x1f" yields 31; digits beyond 32 bits fail the conversion and
        // give no value.
        const quint32 value = match.captured(1).toUInt(&ok, 16);
        if (!ok)
            co_return std::nullopt;
        co_return value;
    }

    QCoro::Task<bool> write(quint32 value) override
    {
        const QStringList arguments{QStringLiteral("add"), kKey, QStringLiteral("/v"), kValue, QStringLiteral("/t"),
                                    QStringLiteral("REG_DWORD"), QStringLiteral("/d"), QString::number(value),
                                    QStringLiteral("/f")};
        const ToolOutcome outcome = co_await runRegistryTool(arguments);
        co_return outcome.succeeded;
    }
};

} // namespace

std::unique_ptr<StillRunningNoticeFlag> createStillRunningNoticeFlag()
{
    return std::make_unique<RegistryToolNoticeFlag>();
}

} // namespace orvex::platform
