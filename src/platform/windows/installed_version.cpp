/*
 * Reads product versions from the version resource of the running executable or of an installer
 * file.
 */
#include "platform/installed_version.h"

#include "platform/windows/win32/version_resource.h"

namespace orvex::platform {

QString installedProductVersion()
{
    return QString::fromStdWString(win32::productVersionOf(win32::runningExecutablePath().c_str()));
}

std::optional<QString> installerProductVersion(const QString &installerPath)
{
    // Always returns a value, even if the resource yields an empty string.
    return QString::fromStdWString(win32::productVersionOf(installerPath.toStdWString().c_str()));
}

} // namespace orvex::platform
