#pragma once

#include "platform/registry_tool.h"
#include "services/system_proxy.h"

#include <QProcess>
#include <QString>
#include <QStringList>

// The per-user Internet settings as the registry tool (the stand-in over the
// test's registry file) shows them.
namespace orvex::test {

inline QString runRegistryTool(const QStringList &arguments)
{
    QProcess process;
    process.start(platform::registryToolProgram(), arguments);
    process.waitForFinished(10000);
    return process.exitCode() == 0 ? QString::fromUtf8(process.readAllStandardOutput()) : QString();
}

// "TYPE    data" of a value as the registry tool prints it, or empty when absent.
inline QString internetSetting(const QString &name)
{
    const QString output =
        runRegistryTool({QStringLiteral("query"), SystemProxyController::kRegistryKey, QStringLiteral("/v"), name});
    for (const QString &line : output.split(QStringLiteral("\r\n"))) {
        const QStringList fields = line.trimmed().split(QStringLiteral("    "));
        if (fields.size() >= 2 && fields.first() == name)
            return fields.mid(1).join(QStringLiteral("    "));
    }
    return {};
}

inline void setInternetSetting(const QString &name, const QString &type, const QString &data)
{
    runRegistryTool({QStringLiteral("add"), SystemProxyController::kRegistryKey, QStringLiteral("/v"), name,
                     QStringLiteral("/t"), type, QStringLiteral("/d"), data, QStringLiteral("/f")});
}

} // namespace orvex::test
