#include "platform/windows/powershell.h"

#include "core/errors.h"
#include "platform/windows/win32/system_folder.h"

#include <QProcess>

#include <qcoro/qcoroprocess.h>

#include <memory>

namespace orvex::platform {

QCoro::Task<> runPowerShellScript(QString script)
{
    // By full path: a bare name would be looked up in the application's and the working folder first.
    const QString program =
        QString::fromStdWString(win32::systemProgramPath(L"WindowsPowerShell\\v1.0\\powershell.exe"));
    const QStringList arguments{QStringLiteral("-NoProfile"), QStringLiteral("-NonInteractive"),
                                QStringLiteral("-Command"), script};
    auto process = std::make_unique<QProcess>();
    const bool started = co_await qCoro(*process).start(program, arguments);
    if (!started)
        throw ProcessError(program, arguments, process->errorString());
    co_await qCoro(*process).waitForFinished(-1);
    process->readAllStandardOutput();
    process->readAllStandardError();
}

} // namespace orvex::platform
