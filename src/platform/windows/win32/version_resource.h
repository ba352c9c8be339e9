#pragma once

#include <string>

namespace orvex::win32 {

// The ProductVersion string of an executable's version resource (first
// translation), trimmed; "" when the file has no such resource.
std::wstring productVersionOf(const wchar_t *executablePath);

// The full path of the running executable; "" when it cannot be told.
std::wstring runningExecutablePath();

} // namespace orvex::win32
