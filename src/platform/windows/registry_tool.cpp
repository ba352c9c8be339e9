#include "platform/registry_tool.h"

namespace orvex::platform {

QString registryToolProgram()
{
    return QStringLiteral("reg.exe");
}

} // namespace orvex::platform
