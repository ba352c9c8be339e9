/*
 * Reports the compiled-in product version, and never an installer version.
 */
#include "platform/installed_version.h"

#include "core/build_settings.h"

namespace orvex::platform {

QString installedProductVersion()
{
    return QString::fromLatin1(settings::kProductVersion);
}

std::optional<QString> installerProductVersion(const QString &)
{
    return std::nullopt;
}

} // namespace orvex::platform
