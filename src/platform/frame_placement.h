#pragma once

// Plain C++ without Qt: the Win32 units use it too.

namespace orvex::platform {

struct PixelRect
{
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;

    friend bool operator==(const PixelRect &, const PixelRect &) = default;
};

// What a window's frame (title bar and borders) adds around its client area.
struct FrameMargins
{
    int left = 0;
    int top = 0;
    int right = 0;
    int bottom = 0;
};

struct FramePlacement
{
    PixelRect frame;    // the outer rectangle, frame included
    PixelRect client;   // the client area inside it

    friend bool operator==(const FramePlacement &, const FramePlacement &) = default;
};

// A frame whose outer rectangle is `outer` in pixels of a 96-DPI screen, on a
// screen of `dpi`: each value scaled by dpi / 96 and truncated to whole
// pixels; the client area is what the frame margins (in that screen's
// pixels) leave inside it.
FramePlacement framePlacement(const PixelRect &outer, int dpi, const FrameMargins &margins);

} // namespace orvex::platform
