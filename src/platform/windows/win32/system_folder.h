#pragma once

#include <string>

namespace orvex::win32 {

// A program of Windows itself by its full path in the system folder (for
// example L"reg.exe"), so that no copy in the application's or the working
// folder is ever started instead; "" when the folder cannot be told.
std::wstring systemProgramPath(const wchar_t *relativePath);

} // namespace orvex::win32
