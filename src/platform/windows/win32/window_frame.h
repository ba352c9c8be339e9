#pragma once

#include "platform/frame_placement.h"

#include <windows.h>

namespace orvex::win32 {

// Moves and sizes `window` so that its frame, title bar and borders included,
// covers `outer` given in pixels of a 96-DPI screen, scaled to the DPI of the
// monitor nearest to the outer rectangle's origin. Answers the placement it
// asked for; the frame margins are those of the window's own style at that DPI.
platform::FramePlacement placeFrame(HWND window, const platform::PixelRect &outer);

} // namespace orvex::win32
