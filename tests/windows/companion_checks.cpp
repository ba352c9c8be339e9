// What scripts/check-windows asks of the Windows companions under Wine that
// only a Windows program can do:
//
//   companion_checks run <ready text> <stop file> <program> [arguments...]
//     starts the companion the way the app does (no console window, the
//     error output read through a pipe and passed on), prints "ready" once
//     its error output holds the ready text, and when the stop file exists
//     sets its end event (win32::askCompanionToEnd, the app's own request).
//     Succeeds when the companion then ends by itself with exit code 0
//     within 5 s.
//
// (Whether another program can bind the client's port beside it is not
// asked here: Wine refuses that bind with or without SO_EXCLUSIVEADDRUSE,
// so only Windows can show what the option changes.)
#include "platform/windows/win32/command_line.h"
#include "platform/windows/win32/companion_end.h"

#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr DWORD kReadyWaitMs = 60000;
constexpr DWORD kEndWaitMs = 5000;

struct ErrorOutput
{
    HANDLE pipe = nullptr;
    std::string readyText;
    HANDLE ready = nullptr;
};

// Passes the companion's error output on and tells when the ready text came.
DWORD WINAPI passOn(void *context)
{
    auto *output = static_cast<ErrorOutput *>(context);
    std::string seen;
    char buffer[4096];
    DWORD count = 0;
    while (ReadFile(output->pipe, buffer, sizeof buffer, &count, nullptr) && count > 0) {
        std::fwrite(buffer, 1, count, stderr);
        std::fflush(stderr);
        seen.append(buffer, count);
        if (seen.find(output->readyText) != std::string::npos)
            SetEvent(output->ready);
        if (seen.size() > 65536)
            seen.erase(0, seen.size() - output->readyText.size());
    }
    return 0;
}

std::wstring quoted(const std::wstring &argument)
{
    // Arguments here carry no quotes or trailing backslashes of their own.
    return argument.find_first_of(L" \t") == std::wstring::npos ? argument : L"\"" + argument + L"\"";
}

std::wstring utf16(const std::string &text)
{
    const int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
    return wide;
}

int run(const std::vector<std::string> &arguments)
{
    if (arguments.size() < 4) {
        std::fprintf(stderr, "usage: companion_checks run <ready text> <stop file> <program> [arguments...]\n");
        return 2;
    }
    std::wstring commandLine;
    for (std::size_t i = 3; i < arguments.size(); ++i)
        commandLine += (i > 3 ? L" " : L"") + quoted(utf16(arguments[i]));

    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE readEnd = nullptr;
    HANDLE writeEnd = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0) || !SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0))
        return 1;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = writeEnd;
    PROCESS_INFORMATION process{};
    // As QProcess starts a console program from a program without a console.
    if (!CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr,
                        &startup, &process)) {
        std::fprintf(stderr, "companion_checks: cannot start the companion (error %lu)\n", GetLastError());
        return 1;
    }
    CloseHandle(writeEnd);
    ErrorOutput output{readEnd, arguments[1], CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    HANDLE reader = CreateThread(nullptr, 0, passOn, &output, 0, nullptr);

    const HANDLE readyOrGone[] = {output.ready, process.hProcess};
    if (WaitForMultipleObjects(2, readyOrGone, FALSE, kReadyWaitMs) != WAIT_OBJECT_0) {
        std::fprintf(stderr, "companion_checks: the companion did not say \"%s\"\n", arguments[1].c_str());
        TerminateProcess(process.hProcess, 1);
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);

    const std::wstring stopFile = utf16(arguments[2]);
    while (GetFileAttributesW(stopFile.c_str()) == INVALID_FILE_ATTRIBUTES) {
        if (WaitForSingleObject(process.hProcess, 50) == WAIT_OBJECT_0) {
            std::fprintf(stderr, "companion_checks: the companion ended before it was asked to\n");
            return 1;
        }
    }
    if (!orvex::win32::askCompanionToEnd(process.dwProcessId)) {
        std::fprintf(stderr, "companion_checks: the companion has no end event\n");
        TerminateProcess(process.hProcess, 1);
        return 1;
    }
    const ULONGLONG asked = GetTickCount64();
    if (WaitForSingleObject(process.hProcess, kEndWaitMs) != WAIT_OBJECT_0) {
        std::fprintf(stderr, "companion_checks: the companion did not end within %lu ms\n", kEndWaitMs);
        TerminateProcess(process.hProcess, 1);
        return 1;
    }
    DWORD exitCode = 1;
    GetExitCodeProcess(process.hProcess, &exitCode);
    WaitForSingleObject(reader, kEndWaitMs);
    std::printf("ended with exit code %lu, %llu ms after the request\n", exitCode, GetTickCount64() - asked);
    return exitCode == 0 ? 0 : 1;
}

} // namespace

int main()
{
    std::vector<std::string> arguments = orvex::win32::commandLineArguments(GetCommandLineW());
    if (!arguments.empty() && arguments.front() == "run")
        return run(arguments);
    std::fprintf(stderr, "usage: companion_checks run <ready text> <stop file> <program> [arguments...]\n");
    return 2;
}
