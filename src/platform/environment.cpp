/*
 * Reads environment variables and standard folders for the rest of the program. The two
 * application data folders go through one helper: on Windows they are just the variable; elsewhere
 * an unset or empty variable falls back to Qt's writable XDG location.
 */
#include "platform/environment.h"

#include <QDir>
#include <QHostInfo>
#include <QStandardPaths>

namespace orvex::platform {

std::optional<QString> environmentVariable(const char *name)
{
    if (!qEnvironmentVariableIsSet(name))
        return std::nullopt;
    return qEnvironmentVariable(name);
}

namespace {

// Windows gives the variable back as it is, even empty; elsewhere an empty value counts as unset,
// and an empty fallback location becomes none.
std::optional<QString> variableOr(const char *name, QStandardPaths::StandardLocation fallback)
{
    std::optional<QString> value = environmentVariable(name);
#ifdef Q_OS_WIN
    Q_UNUSED(fallback);
    return value;
#else
    if (value && !value->isEmpty())
        return value;
    const QString location = QStandardPaths::writableLocation(fallback);
    return location.isEmpty() ? std::nullopt : std::optional<QString>(location);
#endif
}

} // namespace

std::optional<QString> localAppDataFolder()
{
    return variableOr("LOCALAPPDATA", QStandardPaths::GenericDataLocation);
}

std::optional<QString> roamingAppDataFolder()
{
    return variableOr("APPDATA", QStandardPaths::GenericConfigLocation);
}

QString temporaryFolder()
{
    return QDir::toNativeSeparators(QDir::tempPath());
}

QString localHostName()
{
    return QHostInfo::localHostName();
}

} // namespace orvex::platform
