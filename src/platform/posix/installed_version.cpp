#include "platform/installed_version.h"

#include "core/build_settings.h"

namespace orvex::platform {

QString installedProductVersion()
{
    return QString::fromLatin1(settings::kProductVersion);
}

} // namespace orvex::platform
