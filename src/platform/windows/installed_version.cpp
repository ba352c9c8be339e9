#include "platform/installed_version.h"

#include "platform/windows/win32/version_resource.h"

namespace orvex::platform {

QString installedProductVersion()
{
    return QString::fromStdWString(win32::productVersionOf(win32::runningExecutablePath().c_str()));
}

} // namespace orvex::platform
