#include "common/environment.h"

#include "platform/windows/win32/command_line.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <windows.h>

namespace orvex::companion {

namespace {

void wipe(char *text)
{
    if (text)
        std::fill(text, text + std::strlen(text), '\0');
}

} // namespace

// Read as UTF-16 from the process's own block (the C runtime's narrow copy
// is in the ANSI code page). That block is readable to the user's other
// processes: the value is overwritten in place with a filler of its length
// before the variable goes, and the C runtime's copies are wiped and dropped.
std::optional<std::string> takeEnvironmentVariable(const char *name)
{
    const std::wstring wideName(name, name + std::strlen(name));   // the names are ASCII
    const DWORD size = ::GetEnvironmentVariableW(wideName.c_str(), nullptr, 0);
    if (size <= 1)
        return std::nullopt;
    std::wstring value(size, L'\0');
    const DWORD length = ::GetEnvironmentVariableW(wideName.c_str(), value.data(), size);
    value.resize(std::min<DWORD>(length, size));
    std::string taken = win32::utf8FromUtf16(value.c_str());
    ::SecureZeroMemory(value.data(), value.size() * sizeof(wchar_t));

    ::SetEnvironmentVariableW(wideName.c_str(), std::wstring(value.size(), L'0').c_str());
    ::SetEnvironmentVariableW(wideName.c_str(), nullptr);
    wipe(std::getenv(name));
    ::_putenv((std::string(name) + "=").c_str());
    if (taken.empty())
        return std::nullopt;
    return taken;
}

} // namespace orvex::companion
