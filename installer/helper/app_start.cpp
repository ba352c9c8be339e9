/*
 * Starts a program for the interactive user, choosing how by whether this process is elevated.
 * Without elevation it is created directly; with elevation the desktop shell is tried first as
 * parent process, and then the limited token linked to this one. Each path closes every handle it
 * opened, including the child's own handles, since the child is not waited for.
 */
#include "app_start.h"

#include <windows.h>

#include <vector>

namespace orvex::setup {

namespace {

bool elevated()
{
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
        return false;
    TOKEN_ELEVATION elevation{};
    DWORD size = 0;
    const bool ok = GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size);
    CloseHandle(token);
    return ok && elevation.TokenIsElevated != 0;
}

// The desktop's shell process, opened to be a parent; null when there is none.
HANDLE shellProcess()
{
    DWORD shellId = 0;
    if (HWND shell = GetShellWindow())
        GetWindowThreadProcessId(shell, &shellId);
    // No shell window, no process id or a failing OpenProcess all give null.
    return shellId ? OpenProcess(PROCESS_CREATE_PROCESS, FALSE, shellId) : nullptr;
}

// The limited token linked to this elevated one, as a primary token; null
// when the system does not hand out a usable one.
HANDLE limitedToken()
{
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
        return nullptr;
    TOKEN_LINKED_TOKEN linked{};
    DWORD size = 0;
    const bool ok = GetTokenInformation(token, TokenLinkedToken, &linked, sizeof linked, &size);
    CloseHandle(token);
    // Without a linked token there is no fallback, and startForUser returns false.
    if (!ok)
        return nullptr;
    HANDLE primary = nullptr;
    // CreateProcessAsUserW needs a primary token, so the linked one is duplicated; if that fails,
    // primary stays null.
    DuplicateTokenEx(linked.LinkedToken, TOKEN_QUERY | TOKEN_DUPLICATE | TOKEN_ASSIGN_PRIMARY | TOKEN_ADJUST_DEFAULT,
                     nullptr, SecurityImpersonation, TokenPrimary, &primary);
    CloseHandle(linked.LinkedToken);
    return primary;
}

bool start(const std::wstring &program, HANDLE parent, HANDLE token)
{
    // The quoted path is the whole command line, so a path with spaces reaches the child as one
    // argument.
    std::wstring commandLine = L"\"" + program + L"\"";
    // The working directory is everything before the last backslash; with none, npos makes substr
    // return the whole path.
    const std::wstring folder = program.substr(0, program.find_last_of(L'\\'));
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    DWORD flags = 0;
    std::vector<char> attributes;
    if (parent) {
        SIZE_T size = 0;
        // This first call only reports the size needed for one attribute.
        InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        attributes.resize(size);
        startup.lpAttributeList = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes.data());
        if (!InitializeProcThreadAttributeList(startup.lpAttributeList, 1, 0, &size))
            return false;
        // The shell becomes the new process's parent, and with it the source of its token instead
        // of this elevated one.
        const bool set = UpdateProcThreadAttribute(startup.lpAttributeList, 0, PROC_THREAD_ATTRIBUTE_PARENT_PROCESS,
                                                   &parent, sizeof parent, nullptr, nullptr);
        if (!set) {
            DeleteProcThreadAttributeList(startup.lpAttributeList);
            return false;
        }
        flags |= EXTENDED_STARTUPINFO_PRESENT;
    }
    PROCESS_INFORMATION process{};
    const BOOL started =
        token ? CreateProcessAsUserW(token, program.c_str(), commandLine.data(), nullptr, nullptr, FALSE, flags, nullptr,
                                     folder.c_str(), &startup.StartupInfo, &process)
              : CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, FALSE, flags, nullptr,
                               folder.c_str(), &startup.StartupInfo, &process);
    // The attribute list is deleted whether or not creation succeeded.
    if (startup.lpAttributeList)
        DeleteProcThreadAttributeList(startup.lpAttributeList);
    if (!started)
        return false;
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return true;
}

} // namespace

bool startForUser(const std::wstring &program)
{
    if (!elevated())
        return start(program, nullptr, nullptr);
    // The shell parent is tried before the linked token; a failing start with the shell is
    // returned as is, without trying the token.
    if (HANDLE shell = shellProcess()) {
        const bool started = start(program, shell, nullptr);
        CloseHandle(shell);
        return started;
    }
    HANDLE limited = limitedToken();
    if (!limited)
        return false;
    const bool started = start(program, nullptr, limited);
    CloseHandle(limited);
    return started;
}

} // namespace orvex::setup
