// Runs the plain Win32 units against a real implementation of the API (Wine
// here, Windows anywhere else). Each check prints only when it fails; the last
// line counts passes and failures, and the exit code is 1 on any failure.

#include "platform/windows/win32/app_theme.h"
#include "platform/windows/win32/command_line.h"
#include "platform/windows/win32/companion_end.h"
#include "platform/windows/win32/dpapi.h"
#include "platform/windows/win32/single_instance.h"
#include "platform/windows/win32/system_folder.h"
#include "platform/windows/win32/user_registry.h"
#include "platform/windows/win32/version_resource.h"
#include "platform/windows/win32/window_frame.h"

#include <windows.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

using namespace orvex::win32;

namespace {

// Shared counters filled in by expect across every check; main reports them and derives the exit
// code from failed.
int passed = 0;
int failed = 0;

// A passing check only adds to the count, so the output lists nothing but failures.
void expect(bool ok, const std::string &what)
{
    if (ok) {
        ++passed;
        return;
    }
    ++failed;
    std::printf("FAIL: %s\n", what.c_str());
}

std::string narrow(const std::wstring &text)
{
    // Converts to UTF-8 only so failure messages can include wide text.
    return utf8FromUtf16(text.c_str());
}

using Bytes = std::vector<unsigned char>;

Bytes bytesOf(const std::string &text)
{
    // Copies the characters byte for byte, with no terminating zero, so a row's size is its exact
    // text length.
    return Bytes(text.begin(), text.end());
}

Bytes patternBytes(std::size_t count)
{
    // The byte at i is (i * 37 + 11) mod 256, for example 11, 48, 85 for i = 0, 1, 2; since 37 is
    // odd, every run of 256 indices gives all 256 byte values once, so 8192 bytes hold each value
    // 32 times.
    Bytes bytes(count);
    for (std::size_t i = 0; i < count; ++i)
        bytes[i] = static_cast<unsigned char>((i * 37 + 11) & 0xFF);
    return bytes;
}

// --- Data protection -------------------------------------------------------

void sealedBytesOpenAgainForTheSameUser()
{
    // Rows cover a single byte, non-ASCII text and a buffer long enough to hold every byte value.
    const struct
    {
        const char *name;
        Bytes plain;
    } rows[] = {
        {"one byte", bytesOf("x")},
        {"JSON with UTF-8", bytesOf("{\"consumer_device_token\":\"t\xC3\xA9st\"}")},
        {"8 KiB of every byte value", patternBytes(8192)},
    };
    for (const auto &row : rows) {
        const SealResult sealed = sealForCurrentUser(row.plain.data(), row.plain.size());
        expect(sealed.ok, std::string("seal succeeds: ") + row.name);
        // Sealed output must be longer than the input and differ from it, so it cannot be the
        // plain bytes handed back unchanged.
        expect(sealed.sealed.size() > row.plain.size() && sealed.sealed != row.plain,
               std::string("sealed bytes differ from the plain ones: ") + row.name);
        const UnsealResult opened = unsealForCurrentUser(sealed.sealed.data(), sealed.sealed.size());
        expect(opened.status == UnsealStatus::Ok, std::string("unseal succeeds: ") + row.name);
        expect(Bytes(opened.plain.data(), opened.plain.data() + opened.plain.size()) == row.plain,
               std::string("unsealed bytes are the plain ones: ") + row.name);
    }
}

void alteredOrForeignBytesAreNotOurs()
{
    const Bytes plain = bytesOf("{\"contributor_device_token\":\"secret\"}");
    const SealResult sealed = sealForCurrentUser(plain.data(), plain.size());
    expect(sealed.ok, "seal succeeds before altering");

    // Three quarters in lies in the encrypted payload; earlier header fields
    // (the algorithm ids) give other errors, which count as failures, not as foreign data.
    Bytes flippedInside = sealed.sealed;
    // For a 200-byte sealed blob this flips the lowest bit of byte 150.
    flippedInside[flippedInside.size() * 3 / 4] ^= 0x01;
    Bytes flippedLast = sealed.sealed;
    flippedLast.back() ^= 0x80;
    // The cast gives the iterator arithmetic a signed offset; the copy keeps only the first half
    // of the sealed bytes.
    const Bytes truncated(sealed.sealed.begin(), sealed.sealed.begin() + static_cast<long>(sealed.sealed.size() / 2));
    const struct
    {
        const char *name;
        Bytes sealed;
    } rows[] = {
        {"one bit of the payload changed", flippedInside},
        {"last byte changed", flippedLast},
        {"cut in half", truncated},
        {"bytes never sealed", patternBytes(200)},
    };
    for (const auto &row : rows) {
        const UnsealResult opened = unsealForCurrentUser(row.sealed.data(), row.sealed.size());
        // The Win32 error code goes into the message so a failing row shows what was actually
        // returned.
        expect(opened.status == UnsealStatus::NotOurs,
               std::string("refused as not ours: ") + row.name + " (error " + std::to_string(opened.errorCode) + ")");
        // A refused blob must not return any partially decrypted bytes.
        expect(opened.plain.size() == 0, std::string("no plain bytes: ") + row.name);
    }
}

// Only two of these codes mean the data is not ours; the rest are reported as failures and must
// not be treated as foreign data.
void onlyInvalidDataAndAForeignKeyMeanNotOurs()
{
    const struct
    {
        const char *name;
        unsigned long error;
        UnsealStatus status;
    } rows[] = {
        {"invalid data", ERROR_INVALID_DATA, UnsealStatus::NotOurs},
        {"sealed under another user's key", static_cast<unsigned long>(NTE_BAD_KEY_STATE), UnsealStatus::NotOurs},
        {"out of memory", ERROR_NOT_ENOUGH_MEMORY, UnsealStatus::Failed},
        {"access denied", ERROR_ACCESS_DENIED, UnsealStatus::Failed},
        {"a prompt would be needed", ERROR_PASSWORD_RESTRICTION, UnsealStatus::Failed},
    };
    for (const auto &row : rows)
        expect(statusOfUnsealFailure(row.error) == row.status, std::string("failure classified: ") + row.name);
}

// --- Registry --------------------------------------------------------------

enum class Stored { NoKey, NoValue, Dword, Text };

void storeUserValue(const wchar_t *subKey, const wchar_t *name, Stored stored, DWORD number)
{
    // Deleting the whole subkey first means each row starts only from the state it stores, never
    // from what the previous row left behind; NoKey stops right here.
    RegDeleteTreeW(HKEY_CURRENT_USER, subKey);
    switch (stored) {
    case Stored::NoKey:
        break;
    case Stored::NoValue:
        // The key is created with an unrelated value, so the key exists while the looked-up name
        // does not.
        RegSetKeyValueW(HKEY_CURRENT_USER, subKey, L"Unrelated", REG_DWORD, &number, sizeof number);
        break;
    case Stored::Dword:
        RegSetKeyValueW(HKEY_CURRENT_USER, subKey, name, REG_DWORD, &number, sizeof number);
        break;
    case Stored::Text:
        // sizeof L"1" counts the wide '1' and its terminating zero, which a REG_SZ value includes.
        RegSetKeyValueW(HKEY_CURRENT_USER, subKey, name, REG_SZ, L"1", sizeof L"1");
        break;
    }
}

// The still-running notice flag as the shell reads and writes it: a DWORD
// under HKCU\Software\OrvexProxy that may be missing (with or without its
// key), 0, 1, or of another type; writing 1 creates what is missing.
void stillRunningNoticeFlagReadsAndWrites()
{
    const wchar_t *key = L"Software\\OrvexProxy";
    const wchar_t *name = L"StillRunningNoticeShown";
    const struct
    {
        const char *name;
        Stored stored;
        DWORD number;
        std::optional<unsigned long> read;
    } rows[] = {
        {"no key", Stored::NoKey, 0, std::nullopt},
        {"no value", Stored::NoValue, 0, std::nullopt},
        {"flag 0", Stored::Dword, 0, 0ul},
        {"flag 1", Stored::Dword, 1, 1ul},
        {"flag of another type", Stored::Text, 0, std::nullopt},
    };
    for (const auto &row : rows) {
        storeUserValue(key, name, row.stored, row.number);
        expect(readUserDword(key, name) == row.read, std::string("flag read: ") + row.name);
        // Writing must succeed from every starting state, including a missing key or a string
        // stored under the name, and the read that follows must return the DWORD 1.
        expect(writeUserDword(key, name, 1), std::string("flag written: ") + row.name);
        expect(readUserDword(key, name) == std::optional<unsigned long>(1),
               std::string("flag reads 1 after writing: ") + row.name);
    }
}

void appThemeIsReadFromTheUserSetting()
{
    const wchar_t *key = L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";
    const struct
    {
        const char *name;
        Stored stored;
        DWORD number;
        std::optional<bool> light;
    } rows[] = {
        {"no value", Stored::NoValue, 0, std::nullopt},
        {"dark", Stored::Dword, 0, false},
        {"light", Stored::Dword, 1, true},
        {"not a DWORD", Stored::Text, 0, std::nullopt},
    };
    for (const auto &row : rows) {
        storeUserValue(key, L"AppsUseLightTheme", row.stored, row.number);
        // Only a DWORD counts: 0 means dark, 1 means light, and a missing value or one of another
        // type gives no answer.
        expect(appsUseLightTheme() == row.light, std::string("app theme read: ") + row.name);
    }
}

// --- Version resource and system programs -----------------------------------

void productVersionComesFromTheResource()
{
    const std::wstring self = runningExecutablePath();
    expect(!self.empty(), "the running executable's path is known");
    const std::wstring version = productVersionOf(self.c_str());
    // The expected string is the product version set in this checker's own version resource; the
    // actual value read is added to the message when the check fails.
    expect(version == L"1.8.6+62", "ProductVersion of this executable is 1.8.6+62, read " + narrow(version));
    expect(productVersionOf(L"C:\\no\\such\\program.exe").empty(), "a missing file has no version");
}

void systemProgramsAreNamedByFullPath()
{
    wchar_t folder[MAX_PATH];
    const UINT length = GetSystemDirectoryW(folder, MAX_PATH);
    const std::wstring reg = systemProgramPath(L"reg.exe");
    // GetSystemDirectoryW returns the length without the terminating zero, which is exactly how
    // many characters to take from folder.
    expect(length > 0 && reg == std::wstring(folder, length) + L"\\reg.exe", "reg.exe in the system folder: " + narrow(reg));
    expect(GetFileAttributesW(reg.c_str()) != INVALID_FILE_ATTRIBUTES, "reg.exe exists at " + narrow(reg));
}

// --- Single instance ---------------------------------------------------------

// Another process's view of a mutex: this program started again with the name.
int stateSeenByASecondProcess(const std::wstring &name)
{
    // The child is this same program in its --acquire-mutex mode, and its exit code is the
    // MutexState it saw; -1 means it could not be started.
    std::wstring commandLine = L"\"" + runningExecutablePath() + L"\" --acquire-mutex " + name;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process))
        return -1;
    // The wait is capped at 30 s so that a child that hangs cannot stall every later check.
    WaitForSingleObject(process.hProcess, 30000);
    DWORD exitCode = 0;
    GetExitCodeProcess(process.hProcess, &exitCode);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return static_cast<int>(exitCode);
}

void secondInstanceSeesTheMutex()
{
    const std::wstring taken = L"Local\\OrvexProxy.Win32Checks";
    const std::wstring other = L"Local\\OrvexProxy.Win32Checks.Other";
    // The handle stays open for the rest of the run, so the name stays taken while the children
    // test it.
    expect(acquireSingleInstanceMutex(taken.c_str()) == MutexState::Created, "first creation owns the mutex");
    expect(stateSeenByASecondProcess(taken) == static_cast<int>(MutexState::AlreadyExists),
           "a second process sees it already exists");
    expect(stateSeenByASecondProcess(other) == static_cast<int>(MutexState::Created),
           "a second process creates a mutex of another name");
    // Asking again from the owning process also reports that the mutex already exists, since the
    // name is still held.
    expect(acquireSingleInstanceMutex(taken.c_str()) == MutexState::AlreadyExists,
           "the first process keeps the name taken");

    // The raw code behind AlreadyExists.
    HANDLE again = CreateMutexW(nullptr, TRUE, taken.c_str());
    // GetLastError is read straight after CreateMutexW, with nothing in between that could replace
    // the code.
    expect(again != nullptr && GetLastError() == 183, "another CreateMutexW reports 183");
    CloseHandle(again);
}

void hiddenWindowIsAskedToShow()
{
    const wchar_t *title = L"OrvexProxy VPN (Win32 checks)";
    // Without WS_VISIBLE the window is created hidden, so a later visibility check shows whether
    // anything but its own process showed it.
    HWND window = CreateWindowExW(0, L"STATIC", title, WS_OVERLAPPEDWINDOW, 0, 0, 100, 100, nullptr, nullptr,
                                  GetModuleHandleW(nullptr), nullptr);
    expect(window != nullptr, "a hidden window can be created");
    expect(askWindowToShow(title), "the hidden window is found by its title");
    MSG message{};
    // PeekMessageW with PM_REMOVE takes the request out of this thread's queue for the window,
    // proving askWindowToShow delivered a message rather than showing the window directly.
    expect(PeekMessageW(&message, window, 0, 0, PM_REMOVE) != 0, "the window received a message");
    expect(isShowRequest(&message), "the message is the show request");
    expect(!IsWindowVisible(window), "the window is left to its own process to show");
    MSG other{};
    other.message = WM_USER;
    expect(!isShowRequest(&other), "another message is no show request");
    expect(!askWindowToShow(L"OrvexProxy VPN (no such window)"), "an unknown title finds nothing");
    DestroyWindow(window);
}

// The main window's style: the overlapped window without sizing border or maximise box.
void frameIsPlacedWithItsTitleBar()
{
    // Removing the sizing border and the maximise box from the overlapped style gives the main
    // window's fixed frame.
    const DWORD style = WS_OVERLAPPEDWINDOW & ~(WS_THICKFRAME | WS_MAXIMIZEBOX);
    HWND window = CreateWindowExW(0, L"STATIC", L"OrvexProxy VPN (frame check)", style, 200, 200, 100, 100, nullptr,
                                  nullptr, GetModuleHandleW(nullptr), nullptr);
    expect(window != nullptr, "a window to place can be created");
    // Wine's screens are 96 DPI: the outer rectangle is the given one.
    const orvex::platform::FramePlacement placement = placeFrame(window, {10, 10, 420, 700});
    RECT outer{};
    GetWindowRect(window, &outer);
    expect(outer.left == 10 && outer.top == 10 && outer.right == 430 && outer.bottom == 710,
           "the frame, title bar included, covers (10, 10) to (430, 710): (" + std::to_string(outer.left) + ", "
               + std::to_string(outer.top) + ") to (" + std::to_string(outer.right) + ", "
               + std::to_string(outer.bottom) + ")");
    expect(placement.frame == orvex::platform::PixelRect{10, 10, 420, 700}, "the placement names that frame");
    RECT client{};
    GetClientRect(window, &client);
    POINT clientOrigin{0, 0};
    ClientToScreen(window, &clientOrigin);
    // The client area must start below the frame's top and be smaller than 420 x 700, because the
    // title bar and borders fit inside the frame.
    expect(clientOrigin.y > 10 && client.bottom < 700 && client.right < 420,
           "the title bar and borders take their room inside the 420 x 700");
    expect(placement.client
               == orvex::platform::PixelRect{clientOrigin.x, clientOrigin.y, client.right, client.bottom},
           "the placement's client area is the window's");
    DestroyWindow(window);
}

// --- Text and command line -------------------------------------------------------

void utf16BecomesUtf8()
{
    // 40000 units is longer than the 32767-unit cut that the last row expects.
    const std::wstring longText(40000, L'a');
    const struct
    {
        const char *name;
        const wchar_t *text;
        std::string utf8;
    } rows[] = {
        {"null", nullptr, ""},
        {"empty", L"", ""},
        {"ASCII", L"OrvexProxy", "OrvexProxy"},
        {"accents and euro", L"\u00e9t\u00e9 \u20ac", "\xC3\xA9t\xC3\xA9 \xE2\x82\xAC"},
        {"surrogate pair", L"\xD83D\xDE00", "\xF0\x9F\x98\x80"},
        {"lone high surrogate", L"a\xD800" L"b", ""},
        {"lone low surrogate", L"\xDC00", ""},
        {"cut at 32767 units", longText.c_str(), std::string(32767, 'a')},
    };
    // Text with a lone surrogate converts to an empty string as a whole, not to partial output.
    for (const auto &row : rows)
        expect(utf8FromUtf16(row.text) == row.utf8, std::string("UTF-8 of ") + row.name);
}

void commandLineIsSplitWithoutTheProgram()
{
    const struct
    {
        const char *name;
        const wchar_t *line;
        std::vector<std::string> arguments;
    } rows[] = {
        {"program only", L"\"C:\\Program Files\\OrvexProxy\\OrvexProxy.exe\"", {}},
        {"plain and quoted", L"OrvexProxy.exe --flag \"two words\" last", {"--flag", "two words", "last"}},
        {"escaped quote", L"OrvexProxy.exe \"say \\\"hi\\\"\"", {"say \"hi\""}},
        {"non-ASCII", L"OrvexProxy.exe \u00fcber", {"\xC3\xBC" "ber"}},
        {"invalid UTF-16 becomes empty", L"OrvexProxy.exe ok \xD800 x", {"ok", "", "x"}},
    };
    // The program name is always dropped, even when quoted with spaces; an argument with invalid
    // UTF-16 becomes an empty string but keeps its place.
    for (const auto &row : rows)
        expect(commandLineArguments(row.line) == row.arguments, std::string("arguments of ") + row.name);
}

// The app's end request reaches the event a companion made under its name,
// and tells the caller when a process has none.
void companionEndEventIsSetByProcessId()
{
    const DWORD self = GetCurrentProcessId();
    // The name is the fixed local prefix followed by the decimal process id, so the app can find a
    // companion's event from its id alone.
    expect(companionEndEventName(self) == L"Local\\OrvexProxy.CompanionEnd." + std::to_wstring(self),
           "end event name carries the process id");
    // Before an event exists under this id, the request must report that there is nothing to set.
    expect(!askCompanionToEnd(self), "no end event before one is made");
    // The event is manual-reset, so it stays set after the request and a zero-timeout wait can
    // observe it.
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, companionEndEventName(self).c_str());
    expect(event != nullptr, "end event is made");
    expect(WaitForSingleObject(event, 0) == WAIT_TIMEOUT, "end event starts unset");
    expect(askCompanionToEnd(self), "end request finds the event");
    expect(WaitForSingleObject(event, 0) == WAIT_OBJECT_0, "end request sets the event");
    // No event was made under this other id here, so the request must report false.
    expect(!askCompanionToEnd(self + 4), "another process's event is not touched");
    CloseHandle(event);
}

} // namespace

int main(int argc, char **argv)
{
    // Child mode used by stateSeenByASecondProcess; the names passed are ASCII, so each byte
    // widens to one UTF-16 unit.
    if (argc == 3 && std::string(argv[1]) == "--acquire-mutex") {
        const std::wstring name(argv[2], argv[2] + std::strlen(argv[2]));
        // Exits right away with the state, which closes this process's handle to the mutex.
        return static_cast<int>(acquireSingleInstanceMutex(name.c_str()));
    }

    sealedBytesOpenAgainForTheSameUser();
    alteredOrForeignBytesAreNotOurs();
    onlyInvalidDataAndAForeignKeyMeanNotOurs();
    stillRunningNoticeFlagReadsAndWrites();
    appThemeIsReadFromTheUserSetting();
    productVersionComesFromTheResource();
    systemProgramsAreNamedByFullPath();
    // This check takes a mutex that this process holds until it exits.
    secondInstanceSeesTheMutex();
    hiddenWindowIsAskedToShow();
    frameIsPlacedWithItsTitleBar();
    utf16BecomesUtf8();
    commandLineIsSplitWithoutTheProgram();
    companionEndEventIsSetByProcessId();

    std::printf("Win32: %d passed, %d failed\n", passed, failed);
    // A single failure anywhere makes the exit code 1.
    return failed == 0 ? 0 : 1;
}
