#include "platform/window_placement.h"

#include "platform/windows/win32/window_frame.h"

#include <QWindow>

namespace orvex::platform {

void placeFixedFrame(QWindow &window, const PixelRect &outer)
{
    // winId() creates the native window when it does not exist yet.
    win32::placeFrame(reinterpret_cast<HWND>(window.winId()), outer);
}

} // namespace orvex::platform
