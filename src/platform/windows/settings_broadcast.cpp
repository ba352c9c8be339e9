#include "platform/settings_broadcast.h"

#include "platform/windows/powershell.h"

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
    // The result of the refresh is not checked.
    co_await runPowerShellScript(QString::fromUtf8(kScript));
}

} // namespace orvex::platform
