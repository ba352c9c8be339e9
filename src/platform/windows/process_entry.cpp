#include "platform/process_entry.h"

#include "platform/windows/win32/command_line.h"
#include "platform/windows/win32/console.h"

#include <windows.h>

namespace orvex::platform {

void attachParentConsole()
{
    win32::attachParentConsole();
}

QStringList startArguments(int, char **)
{
    // The UTF-16 command line, not the ANSI argv, so no character is lost.
    QStringList arguments;
    for (const std::string &argument : win32::commandLineArguments(GetCommandLineW()))
        arguments.append(QString::fromStdString(argument));
    return arguments;
}

QString unopenedDisplayReason()
{
    return QStringLiteral("the Windows desktop could not be reached.");
}

} // namespace orvex::platform
