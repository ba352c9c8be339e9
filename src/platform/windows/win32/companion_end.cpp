/*
 * Builds a companion's end-event name from its process id and sets that event, so a companion
 * without a console can be told to end.
 */
#include "platform/windows/win32/companion_end.h"

#include <windows.h>

namespace orvex::win32 {

std::wstring companionEndEventName(unsigned long processId)
{
    return L"Local\\OrvexProxy.CompanionEnd." + std::to_wstring(processId);
}

bool askCompanionToEnd(unsigned long processId)
{
    const std::wstring name = companionEndEventName(processId);
    HANDLE event = OpenEventW(EVENT_MODIFY_STATE, FALSE, name.c_str());
    if (event == nullptr)
        return false;
    const bool set = SetEvent(event) != FALSE;
    CloseHandle(event);
    return set;
}

} // namespace orvex::win32
