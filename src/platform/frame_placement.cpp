/*
 * Scales a window's outer rectangle from 96-DPI pixels to a screen's DPI, then shrinks it by the
 * frame margins to get the client area.
 */
#include "platform/frame_placement.h"

namespace orvex::platform {

namespace {

constexpr int kBaseDpi = 96;

int scaled(int value, int dpi)
{
    // Widened before multiplying so large values cannot overflow int. Example: width 101 at 144
    // DPI gives 14544 / 96 = 151.5, truncated to 151.
    return static_cast<int>(static_cast<long long>(value) * dpi / kBaseDpi);
}

} // namespace

FramePlacement framePlacement(const PixelRect &outer, int dpi, const FrameMargins &margins)
{
    FramePlacement placement;
    placement.frame = {scaled(outer.x, dpi), scaled(outer.y, dpi), scaled(outer.width, dpi), scaled(outer.height, dpi)};
    // Margins are already in the target screen's pixels, so they are subtracted unscaled from the
    // scaled frame.
    placement.client = {placement.frame.x + margins.left, placement.frame.y + margins.top,
                         placement.frame.width - margins.left - margins.right,
                         placement.frame.height - margins.top - margins.bottom};
    return placement;
}

} // namespace orvex::platform
