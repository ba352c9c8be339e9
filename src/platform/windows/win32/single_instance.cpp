#include "platform/windows/win32/single_instance.h"

#include <windows.h>

namespace orvex::win32 {

MutexState acquireSingleInstanceMutex(const wchar_t *name)
{
    HANDLE mutex = CreateMutexW(nullptr, TRUE, name);
    if (mutex == nullptr)
        return MutexState::Failed;
    if (GetLastError() == ERROR_ALREADY_EXISTS) {
        CloseHandle(mutex);
        return MutexState::AlreadyExists;
    }
    // Deliberately never closed: Windows releases it when the process ends.
    return MutexState::Created;
}

bool bringWindowToFront(const wchar_t *title)
{
    HWND window = FindWindowW(nullptr, title);
    if (window == nullptr)
        return false;
    ShowWindow(window, SW_RESTORE);
    SetForegroundWindow(window);
    return true;
}

} // namespace orvex::win32
