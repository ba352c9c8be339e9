#pragma once

#include <string>

namespace orvex::setup {

// Puts the user's own proxy setting back from the backup that a running or
// crashed OrvexProxy left (%LOCALAPPDATA%\OrvexProxy\proxy-backup.json), by
// the app's rules: a saved null deletes the value, a DWORD goes back as a
// DWORD ("0x" hexadecimal or decimal, anything else 0), an expandable string
// as one, every other type as a string with the saved text. Then WinINet is
// told, and the backup is deleted once every value is back. "" when done or
// when there is no backup, else what failed (the backup then stays).
std::string restoreProxyFromBackup(const std::wstring &backupFile);

} // namespace orvex::setup
