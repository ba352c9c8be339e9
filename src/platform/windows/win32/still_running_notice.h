#pragma once

namespace orvex::win32 {

// Where the user's "already told that closing keeps the program in the tray" flag lives.
inline constexpr wchar_t kProductSubKey[] = L"Software\\OrvexProxy";
inline constexpr wchar_t kStillRunningNoticeValue[] = L"StillRunningNoticeShown";

// Whether the still-running notice is due: it is, unless the flag reads as a
// DWORD other than 0. When due, the flag is set to 1 first (a failed write
// does not hold the notice back).
bool claimStillRunningNotice();

} // namespace orvex::win32
