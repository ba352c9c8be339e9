#pragma once

#include <QString>

#include <optional>

namespace orvex::platform {

// The product version of the running program, such as "1.8.6+62": the
// executable's version resource on Windows, the version compiled in here.
QString installedProductVersion();

// The product version an installer file carries in its version resource on
// Windows, "" when it carries none. None here, where an installer is not a
// program with a version resource: nothing in the file names its version.
std::optional<QString> installerProductVersion(const QString &installerPath);

} // namespace orvex::platform
