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

namespace {

UINT showRequestMessage()
{
    static const UINT message = RegisterWindowMessageW(L"OrvexProxy.ShowWindow");
    return message;
}

} // namespace

bool askWindowToShow(const wchar_t *title)
{
    HWND window = FindWindowW(nullptr, title);
    const UINT message = showRequestMessage();
    if (window == nullptr || message == 0)
        return false;
    // Showing itself happens in the first process, through its own toolkit;
    // only this one, started by the user, may hand the foreground over.
    DWORD owner = 0;
    GetWindowThreadProcessId(window, &owner);
    AllowSetForegroundWindow(owner);
    return PostMessageW(window, message, 0, 0) != 0;
}

bool isShowRequest(const void *nativeMessage)
{
    const UINT message = showRequestMessage();
    return message != 0 && static_cast<const MSG *>(nativeMessage)->message == message;
}

} // namespace orvex::win32
