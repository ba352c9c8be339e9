#include "platform/installed_version.h"

#include "platform/windows/win32/version_resource.h"

#include <QCoreApplication>

namespace orvex::platform {

QString installedProductVersion()
{
    const std::wstring path = QCoreApplication::applicationFilePath().toStdWString();
    return QString::fromStdWString(win32::productVersionOf(path.c_str()));
}

} // namespace orvex::platform
