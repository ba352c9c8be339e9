/*
 * Resolves reg.exe by its full path in the system folder.
 */
#include "platform/registry_tool.h"

#include "platform/windows/win32/system_folder.h"

namespace orvex::platform {

QString registryToolProgram()
{
    return QString::fromStdWString(win32::systemProgramPath(L"reg.exe"));
}

} // namespace orvex::platform
