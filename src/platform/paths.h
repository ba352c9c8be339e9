#pragma once

#include <QString>

namespace orvex::platform {

// The platform's path separator: a backslash on Windows, a slash here.
QChar pathSeparator();

// Joins with one separator and applies no normalisation.
QString joinPath(const QString &folder, const QString &name);

// ".exe" on Windows, nothing here.
QString executableSuffix();

// The full path of the running executable.
QString runningExecutablePath();

// The folder that holds the running executable.
QString runningExecutableFolder();

} // namespace orvex::platform
