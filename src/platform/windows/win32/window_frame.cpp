/*
 * Places a window so that its whole frame covers a rectangle given at 96 DPI. The DPI comes from
 * the monitor nearest the rectangle's origin, and the margins come from the window's styles at
 * that DPI.
 */
#include "platform/windows/win32/window_frame.h"

#include <shellscalingapi.h>

namespace orvex::win32 {

namespace {

constexpr UINT kBaseDpi = 96;

UINT dpiNear(POINT point)
{
    UINT dpiX = kBaseDpi;
    UINT dpiY = kBaseDpi;
    const HMONITOR monitor = MonitorFromPoint(point, MONITOR_DEFAULTTONEAREST);
    // Falls back to 96 when no monitor or DPI is found; only the horizontal DPI is used.
    if (monitor == nullptr || FAILED(GetDpiForMonitor(monitor, MDT_EFFECTIVE_DPI, &dpiX, &dpiY)))
        return kBaseDpi;
    return dpiX;
}

platform::FrameMargins marginsOf(HWND window, UINT dpi)
{
    RECT rect{0, 0, 0, 0};
    const DWORD style = static_cast<DWORD>(GetWindowLongPtrW(window, GWL_STYLE));
    const DWORD extendedStyle = static_cast<DWORD>(GetWindowLongPtrW(window, GWL_EXSTYLE));
    if (!AdjustWindowRectExForDpi(&rect, style, FALSE, extendedStyle, dpi))
        return {};
    // Adjusting an empty rectangle pushes its edges outward by the frame, so negating left and top
    // gives positive margins. For example, a result of -8, -31, 8, 8 gives 8, 31, 8, 8.
    return {-rect.left, -rect.top, rect.right, rect.bottom};
}

} // namespace

platform::FramePlacement placeFrame(HWND window, const platform::PixelRect &outer)
{
    const UINT dpi = dpiNear(POINT{outer.x, outer.y});
    const platform::FramePlacement placement =
        platform::framePlacement(outer, static_cast<int>(dpi), marginsOf(window, dpi));
    // The frame's own rectangle: SetWindowPos places the outer edge, unlike
    // a client-area geometry, so the title bar starts at the origin.
    SetWindowPos(window, nullptr, placement.frame.x, placement.frame.y, placement.frame.width,
                 placement.frame.height, SWP_NOZORDER | SWP_NOACTIVATE);
    return placement;
}

} // namespace orvex::win32
