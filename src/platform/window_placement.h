#pragma once

#include "platform/frame_placement.h"

class QWindow;

namespace orvex::platform {

// Places `window`'s frame, title bar and borders included, on `outer` given
// in pixels of a 96-DPI screen and scaled to the screen's DPI, and keeps the
// user from resizing it. Windows: the frame-aware Win32 placement at the DPI
// of the monitor nearest the origin (the window's style already has no
// sizing border). Here: Qt's frame position and the client size the frame
// margins leave, in Qt's own scaled pixels, fixed as minimum and maximum.
void placeFixedFrame(QWindow &window, const PixelRect &outer);

} // namespace orvex::platform
