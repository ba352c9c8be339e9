/*
 * Joins the system directory and a relative path.
 */
#include "platform/windows/win32/system_folder.h"

#include <windows.h>

namespace orvex::win32 {

std::wstring systemProgramPath(const wchar_t *relativePath)
{
    wchar_t folder[MAX_PATH];
    const UINT length = GetSystemDirectoryW(folder, MAX_PATH);
    // A length at or above MAX_PATH means the folder did not fit, so no path is given.
    if (length == 0 || length >= MAX_PATH)
        return {};
    std::wstring path(folder, length);
    if (path.back() != L'\\')
        path += L'\\';
    return path + relativePath;
}

} // namespace orvex::win32
