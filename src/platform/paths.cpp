/*
 * Builds paths with the platform's separator and locates the running executable.
 */
#include "platform/paths.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

namespace orvex::platform {

QChar pathSeparator()
{
#ifdef Q_OS_WIN
    return QLatin1Char('\\');
#else
    return QLatin1Char('/');
#endif
}

QString joinPath(const QString &folder, const QString &name)
{
    return folder + pathSeparator() + name;
}

QString executableSuffix()
{
#ifdef Q_OS_WIN
    return QStringLiteral(".exe");
#else
    return {};
#endif
}

QString runningExecutablePath()
{
    // canonicalFilePath resolves symbolic links and gives an empty string for a file that no
    // longer exists; the result uses native separators.
    return QDir::toNativeSeparators(QFileInfo(QCoreApplication::applicationFilePath()).canonicalFilePath());
}

QString runningExecutableFolder()
{
    return QDir::toNativeSeparators(QFileInfo(QCoreApplication::applicationFilePath()).canonicalPath());
}

} // namespace orvex::platform
