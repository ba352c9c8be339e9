#pragma once

#include <QString>

#include <qcoro/qcorotask.h>

namespace orvex::platform {

// Runs a script with the system folder's powershell.exe (-NoProfile -NonInteractive -Command) and
// waits for it to end. Its output is read and dropped and its exit code is
// not checked; only a PowerShell that cannot be started fails (ProcessError).
QCoro::Task<> runPowerShellScript(QString script);

} // namespace orvex::platform
