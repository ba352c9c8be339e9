/*
 * Reads and writes DWORD values under HKEY_CURRENT_USER through RegGetValueW and RegSetKeyValueW.
 * Both take a subkey path, so no key handle is opened here.
 */
#include "platform/windows/win32/user_registry.h"

#include <windows.h>

namespace orvex::win32 {

std::optional<unsigned long> readUserDword(const wchar_t *subKey, const wchar_t *name)
{
    DWORD value = 0;
    DWORD size = sizeof value;
    // RRF_RT_REG_DWORD makes a value of any other type fail.
    if (RegGetValueW(HKEY_CURRENT_USER, subKey, name, RRF_RT_REG_DWORD, nullptr, &value, &size) != ERROR_SUCCESS)
        return std::nullopt;
    return value;
}

bool writeUserDword(const wchar_t *subKey, const wchar_t *name, unsigned long value)
{
    const DWORD data = value;
    return RegSetKeyValueW(HKEY_CURRENT_USER, subKey, name, REG_DWORD, &data, sizeof data) == ERROR_SUCCESS;
}

} // namespace orvex::win32
