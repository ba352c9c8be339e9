#pragma once

#include <windows.h>

#include <optional>

namespace orvex::win32 {

// The user's app theme: true for light, false for dark; none when the
// AppsUseLightTheme value cannot be read.
std::optional<bool> appsUseLightTheme();

// Switches the window's title bar to the dark (or light) frame through DWM
// attribute 20 (immersive dark mode). False when DWM refused it.
bool applyTitleBarTheme(HWND window, bool dark);

} // namespace orvex::win32
