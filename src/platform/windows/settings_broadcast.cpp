#include "platform/settings_broadcast.h"

#include "core/errors.h"

#include <QProcess>

#include <qcoro/qcoroprocess.h>

#include <memory>

namespace orvex::platform {

namespace {

// INTERNET_OPTION_SETTINGS_CHANGED (39), then INTERNET_OPTION_REFRESH (37).
// A type added by an earlier run in the same session is already there, so a
// failing Add-Type is not an error.
const char kScript[] = R"ps(
$signature = '[DllImport("wininet.dll", SetLastError = true)] public static extern bool InternetSetOption(IntPtr hInternet, int dwOption, IntPtr lpBuffer, int dwBufferLength);'
try { Add-Type -MemberDefinition $signature -Name WinInet -Namespace OrvexProxy -ErrorAction Stop | Out-Null } catch { }
[void][OrvexProxy.WinInet]::InternetSetOption([IntPtr]::Zero, 39, [IntPtr]::Zero, 0)
[void][OrvexProxy.WinInet]::InternetSetOption([IntPtr]::Zero, 37, [IntPtr]::Zero, 0)
)ps";

} // namespace

QCoro::Task<> broadcastInternetSettingsChange()
{
    const QString program = QStringLiteral("powershell.exe");
    const QStringList arguments{QStringLiteral("-NoProfile"), QStringLiteral("-NonInteractive"),
                                QStringLiteral("-Command"), QString::fromUtf8(kScript)};
    auto process = std::make_unique<QProcess>();
    process->setProcessChannelMode(QProcess::SeparateChannels);
    const bool started = co_await qCoro(*process).start(program, arguments);
    if (!started)
        throw ProcessError(program, arguments, process->errorString());
    co_await qCoro(*process).waitForFinished(-1);
    // Read to the end and dropped: the result of the refresh is not checked.
    process->readAllStandardOutput();
    process->readAllStandardError();
}

} // namespace orvex::platform
