#include "platform/registry_tool.h"

#include "platform/paths.h"

#include <QFileInfo>

namespace orvex::platform {

QString registryToolProgram()
{
    const QString beside = joinPath(runningExecutableFolder(), QStringLiteral("reg"));
    if (QFileInfo(beside).isExecutable())
        return beside;
    return QStringLiteral(ORVEXPROXY_REG_TOOL_PATH);
}

} // namespace orvex::platform
