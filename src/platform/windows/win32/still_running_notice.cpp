/*
 * Decides once per user whether the still-running notice is due, by reading and then setting a
 * DWORD flag under HKEY_CURRENT_USER.
 */
#include "platform/windows/win32/still_running_notice.h"

#include "platform/windows/win32/user_registry.h"

namespace orvex::win32 {

bool claimStillRunningNotice()
{
    const std::optional<unsigned long> shown = readUserDword(kProductSubKey, kStillRunningNoticeValue);
    if (shown && *shown != 0)
        return false;
    writeUserDword(kProductSubKey, kStillRunningNoticeValue, 1);
    return true;
}

} // namespace orvex::win32
