/*
 * Reads whether apps use the light theme from the user's Personalize key and sets a window's title
 * bar to dark or light through DWM.
 */
#include "platform/windows/win32/app_theme.h"

#include "platform/windows/win32/user_registry.h"

#include <dwmapi.h>

namespace orvex::win32 {

namespace {

const wchar_t kPersonalizeKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";
// DWMWA_USE_IMMERSIVE_DARK_MODE; older SDK headers do not name it.
constexpr DWORD kImmersiveDarkModeAttribute = 20;

} // namespace

std::optional<bool> appsUseLightTheme()
{
    const std::optional<unsigned long> value = readUserDword(kPersonalizeKey, L"AppsUseLightTheme");
    if (!value)
        return std::nullopt;
    // A value of 0 means dark, so it reads as false; none when the value is missing.
    return *value != 0;
}

bool applyTitleBarTheme(HWND window, bool dark)
{
    const BOOL enabled = dark ? TRUE : FALSE;
    // True only when DWM accepts the attribute.
    return SUCCEEDED(DwmSetWindowAttribute(window, kImmersiveDarkModeAttribute, &enabled, sizeof enabled));
}

} // namespace orvex::win32
