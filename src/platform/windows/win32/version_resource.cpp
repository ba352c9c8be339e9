/*
 * Reads an executable's ProductVersion and finds the running executable's path. productVersionOf
 * loads the whole version resource and takes the first language and code page pair from the
 * Translation table. It builds the StringFileInfo path from that pair and trims the string found
 * there. runningExecutablePath grows its buffer until the path fits.
 */
#include "platform/windows/win32/version_resource.h"

#include <windows.h>

#include <cwchar>
#include <vector>

namespace orvex::win32 {

namespace {

// The layout of one Translation entry: two WORDs, language first.
struct Translation
{
    WORD language;
    WORD codePage;
};

std::wstring trimmed(std::wstring text)
{
    const auto blank = [](wchar_t c) { return c == L' ' || c == L'\t' || c == L'\r' || c == L'\n'; };
    while (!text.empty() && blank(text.back()))
        text.pop_back();
    std::size_t start = 0;
    while (start < text.size() && blank(text[start]))
        ++start;
    return text.substr(start);
}

} // namespace

std::wstring productVersionOf(const wchar_t *executablePath)
{
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(executablePath, &ignored);
    if (size == 0)
        return {};
    std::vector<unsigned char> data(size);
    if (!GetFileVersionInfoW(executablePath, 0, size, data.data()))
        return {};

    void *translations = nullptr;
    UINT length = 0;
    // Needs at least one full entry; only the first is used.
    if (!VerQueryValueW(data.data(), L"\\VarFileInfo\\Translation", &translations, &length)
        || length < sizeof(Translation))
        return {};
    const Translation first = *static_cast<const Translation *>(translations);
    wchar_t block[64];
    // Each WORD becomes four hex digits; for example, language 0x0409 and code page 0x04b0 give
    // 040904b0.
    std::swprintf(block, sizeof block / sizeof block[0], L"\\StringFileInfo\\%04x%04x\\ProductVersion",
                  static_cast<unsigned>(first.language), static_cast<unsigned>(first.codePage));
    void *value = nullptr;
    if (!VerQueryValueW(data.data(), block, &value, &length) || length == 0)
        return {};
    // The length counts the terminating zero when there is one.
    const wchar_t *text = static_cast<const wchar_t *>(value);
    return trimmed(std::wstring(text, wcsnlen(text, length)));
}

std::wstring runningExecutablePath()
{
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD written = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (written == 0)
            return {};
        // A result equal to the buffer size means the path was cut off, so the buffer doubles:
        // 260, 520, 1040 and so on.
        if (written < path.size()) {
            path.resize(written);
            return path;
        }
        path.resize(path.size() * 2);
    }
}

} // namespace orvex::win32
