/*
 * Reads a JSON backup of the user's proxy values and writes each of the five managed values back
 * under HKEY_CURRENT_USER, in the order of kManaged. restoreValue decides per value: a missing or
 * non-object entry deletes it, REG_DWORD is parsed by dwordFrom, REG_EXPAND_SZ stays expandable,
 * and anything else becomes REG_SZ. WinINet is notified and the backup is deleted only after every
 * write succeeded. The first failing write stops the loop and leaves the backup in place.
 */
#include "proxy_restore.h"

#include "platform/windows/win32/command_line.h"

#include <nlohmann/json.hpp>

#include <windows.h>
#include <wininet.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>

namespace orvex::setup {

namespace {

constexpr wchar_t kKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

// Pairs a registry value name with the member name the backup stores it under.
struct Managed
{
    const wchar_t *name;
    const char *backupKey;
};
// In the order the app saves and restores them.
constexpr Managed kManaged[] = {{L"ProxyEnable", "proxyEnable"},
                                {L"ProxyServer", "proxyServer"},
                                {L"ProxyOverride", "proxyOverride"},
                                {L"AutoConfigURL", "autoConfigUrl"},
                                {L"AutoDetect", "autoDetect"}};

// Sizes the buffer with a first call that has no output, then converts into it; empty text gives
// an empty string.
std::wstring utf16(const std::string &text)
{
    const int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
    return wide;
}

// Empty when the member is missing or is not a JSON string, so a number stored under "value" reads
// as "".
std::string textMember(const nlohmann::json &object, const char *name)
{
    const auto found = object.find(name);
    return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// Examples: "0x1F" gives 31, "12" gives 12, and "-1" or "4294967296" give 0. "0x" alone is not
// taken as hexadecimal because its size is not above 2, and it then fails the decimal check,
// giving 0.
DWORD dwordFrom(const std::string &text)
{
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const std::string digits = hex ? text.substr(2) : text;
    if (digits.empty() || digits.find_first_not_of(hex ? "0123456789abcdefABCDEF" : "0123456789") != std::string::npos)
        return 0;
    // strtoull sets ERANGE on overflow but never clears errno, so it is reset first.
    errno = 0;
    const unsigned long long number = std::strtoull(digits.c_str(), nullptr, hex ? 16 : 10);
    return errno == 0 && number <= 0xffffffffULL ? static_cast<DWORD>(number) : 0;
}

LSTATUS restoreValue(const wchar_t *name, const nlohmann::json &saved)
{
    // A missing member arrives here as null, so it is deleted too; a value that is already absent
    // counts as done.
    if (!saved.is_object()) {
        const LSTATUS deleted = RegDeleteKeyValueW(HKEY_CURRENT_USER, kKey, name);
        return deleted == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : deleted;
    }
    std::string type = textMember(saved, "type");
    // The type is compared without regard to case, so "reg_dword" is treated as REG_DWORD.
    for (char &c : type)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::string data = textMember(saved, "value");
    if (type == "REG_DWORD") {
        const DWORD number = dwordFrom(data);
        return RegSetKeyValueW(HKEY_CURRENT_USER, kKey, name, REG_DWORD, &number, sizeof number);
    }
    const std::wstring text = utf16(data);
    // The byte count includes the terminating null: "abc" takes 4 units, which is 8 bytes.
    return RegSetKeyValueW(HKEY_CURRENT_USER, kKey, name, type == "REG_EXPAND_SZ" ? REG_EXPAND_SZ : REG_SZ,
                           text.c_str(), static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
}

} // namespace

std::string restoreProxyFromBackup(const std::wstring &backupFile)
{
    // No backup file means nothing to restore, which counts as success.
    if (GetFileAttributesW(backupFile.c_str()) == INVALID_FILE_ATTRIBUTES)
        return {};
    std::ifstream file(backupFile.c_str(), std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // Parsing without exceptions turns invalid JSON into a discarded value, which is not an object
    // and is reported.
    const nlohmann::json backup = nlohmann::json::parse(text, nullptr, false);
    if (!backup.is_object())
        return "Invalid OrvexProxy proxy backup.";
    file.close();

    for (const Managed &value : kManaged) {
        const auto saved = backup.find(value.backupKey);
        const LSTATUS result = restoreValue(value.name, saved == backup.end() ? nlohmann::json() : *saved);
        // Values already written before a failure stay written.
        if (result != ERROR_SUCCESS)
            return "cannot write " + win32::utf8FromUtf16(value.name) + " (error " + std::to_string(result) + ")";
    }
    // Browsers and the system read the setting again only when told.
    InternetSetOptionW(nullptr, INTERNET_OPTION_SETTINGS_CHANGED, nullptr, 0);
    InternetSetOptionW(nullptr, INTERNET_OPTION_REFRESH, nullptr, 0);
    // The backup goes only after the notification, once every value was written.
    if (!DeleteFileW(backupFile.c_str()))
        return "cannot delete the proxy backup (error " + std::to_string(GetLastError()) + ")";
    return {};
}

} // namespace orvex::setup
