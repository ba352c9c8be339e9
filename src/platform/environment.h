#pragma once

#include <QString>

#include <optional>

namespace orvex::platform {

// The variable's value, also when it is set but empty; none when unset.
std::optional<QString> environmentVariable(const char *name);

// The per-user local application data folder: LOCALAPPDATA on Windows; here
// LOCALAPPDATA when set, else the XDG data folder.
std::optional<QString> localAppDataFolder();

// The per-user roaming application data folder: APPDATA on Windows; here
// APPDATA when set, else the XDG config folder.
std::optional<QString> roamingAppDataFolder();

// The system's temporary folder.
QString temporaryFolder();

// The computer's local host name.
QString localHostName();

} // namespace orvex::platform
