#pragma once

#include <optional>

namespace orvex::win32 {

// A DWORD value under HKEY_CURRENT_USER\subKey; none when the key or the
// value is missing or the value is of another type.
std::optional<unsigned long> readUserDword(const wchar_t *subKey, const wchar_t *name);

// Writes a DWORD value under HKEY_CURRENT_USER\subKey, creating the key when needed.
bool writeUserDword(const wchar_t *subKey, const wchar_t *name, unsigned long value);

} // namespace orvex::win32
