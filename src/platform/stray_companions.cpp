/*
 * Lists the two shell image names, each ending with the platform's executable suffix.
 */
#include "platform/stray_companions.h"

#include "platform/paths.h"

namespace orvex::platform {

QStringList productShellImageNames()
{
    return {QStringLiteral("OrvexProxy") + executableSuffix(), QStringLiteral("orvexproxy_app") + executableSuffix()};
}

} // namespace orvex::platform
