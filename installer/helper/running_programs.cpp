/*
 * Ends the processes whose executable lies under a folder and waits until they are gone. Each path
 * is made full and compared, ignoring case, with the folder plus a trailing backslash. Each match
 * is first asked to end, or terminated when asking fails, and its handle is kept. All kept handles
 * then share one two-second deadline; any process still running after it is terminated and waited
 * on.
 */
#include "running_programs.h"

#include "platform/windows/win32/companion_end.h"

#include <windows.h>
#include <tlhelp32.h>

#include <vector>

namespace orvex::setup {

namespace {

// This wait is shared by all asked processes together; each forced end then gets up to five
// seconds of its own.
constexpr DWORD kAskedEndWaitMs = 2000;
constexpr DWORD kForcedEndWaitMs = 5000;

// The second call answers the length without the null, so the resize trims the buffer. On failure
// the path is returned unchanged.
std::wstring fullPath(const std::wstring &path)
{
    const DWORD size = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    if (size == 0)
        return path;
    std::wstring full(size, L'\0');
    full.resize(GetFullPathNameW(path.c_str(), size, full.data(), nullptr));
    return full;
}

bool startsWithIgnoringCase(const std::wstring &text, const std::wstring &prefix)
{
    // The text must be longer than the prefix, so the folder itself never matches. An empty image
    // path never matches either.
    return text.size() > prefix.size()
        && CompareStringOrdinal(text.c_str(), static_cast<int>(prefix.size()), prefix.c_str(),
                                static_cast<int>(prefix.size()), TRUE)
               == CSTR_EQUAL;
}

std::wstring imageOf(HANDLE process)
{
    // 32768 units holds the longest extended-length path. size goes in as the capacity and comes
    // back as the length.
    std::wstring image(32768, L'\0');
    DWORD size = static_cast<DWORD>(image.size());
    if (!QueryFullProcessImageNameW(process, 0, image.data(), &size))
        return {};
    image.resize(size);
    return image;
}

} // namespace

int endProgramsIn(const std::wstring &folder)
{
    std::wstring prefix = fullPath(folder);
    if (prefix.empty())
        return 0;
    // The trailing backslash keeps "C:\App\" from matching "C:\Apps\x.exe".
    if (prefix.back() != L'\\')
        prefix += L'\\';

    std::vector<HANDLE> running;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return 0;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
        // Skips this helper itself and process ID 0.
        if (entry.th32ProcessID == GetCurrentProcessId() || entry.th32ProcessID == 0)
            continue;
        HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE | SYNCHRONIZE, FALSE,
                                     entry.th32ProcessID);
        if (!process)
            continue;
        if (startsWithIgnoringCase(fullPath(imageOf(process)), prefix)) {
            // The shell has no end event: it is ended at once.
            if (!win32::askCompanionToEnd(entry.th32ProcessID))
                TerminateProcess(process, 1);
            // Kept open, even when terminated at once, so the wait below sees it end.
            running.push_back(process);
        } else {
            CloseHandle(process);
        }
    }
    CloseHandle(snapshot);

    // One deadline for all: if the first process takes 1500 ms, the second waits at most 500 ms.
    const ULONGLONG giveUpAt = GetTickCount64() + kAskedEndWaitMs;
    for (HANDLE process : running) {
        const ULONGLONG now = GetTickCount64();
        const DWORD left = now < giveUpAt ? static_cast<DWORD>(giveUpAt - now) : 0;
        if (WaitForSingleObject(process, left) != WAIT_OBJECT_0) {
            TerminateProcess(process, 1);
            WaitForSingleObject(process, kForcedEndWaitMs);
        }
        CloseHandle(process);
    }
    return static_cast<int>(running.size());
}

} // namespace orvex::setup
