/*
 * Turns a UTF-16 command line into UTF-8 arguments. commandLineArguments splits the line with
 * CommandLineToArgvW and passes each piece to utf8FromUtf16. utf8FromUtf16 measures the text, asks
 * WideCharToMultiByte for the size and then converts into a string of exactly that size.
 */
#include "platform/windows/win32/command_line.h"

#include <windows.h>

#include <shellapi.h>

namespace orvex::win32 {

namespace {

constexpr int kMaximumUnits = 32767;

int unitsUpToTerminator(const wchar_t *text)
{
    int count = 0;
    // Stops at 32767 units even without a terminator, so no more than that is ever read.
    while (count < kMaximumUnits && text[count] != L'\0')
        ++count;
    return count;
}

} // namespace

std::string utf8FromUtf16(const wchar_t *text)
{
    if (text == nullptr)
        return {};
    const int units = unitsUpToTerminator(text);
    if (units == 0)
        return {};
    const int bytes = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, units, nullptr, 0, nullptr, nullptr);
    if (bytes <= 0)
        return {};
    std::string utf8(static_cast<std::size_t>(bytes), '\0');
    if (WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, units, utf8.data(), bytes, nullptr, nullptr) != bytes)
        return {};
    return utf8;
}

std::vector<std::string> commandLineArguments(const wchar_t *commandLine)
{
    int count = 0;
    LPWSTR *split = CommandLineToArgvW(commandLine, &count);
    if (split == nullptr)
        return {};
    std::vector<std::string> arguments;
    // Starts at 1 to skip element 0, the program path.
    for (int i = 1; i < count; ++i)
        arguments.push_back(utf8FromUtf16(split[i]));
    LocalFree(split);
    return arguments;
}

} // namespace orvex::win32
