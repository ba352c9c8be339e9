#include "platform/window_placement.h"

#include <QWindow>

namespace orvex::platform {

void placeFixedFrame(QWindow &window, const PixelRect &outer)
{
    // Qt's pixels here are already scaled to the screen: 96 DPI in its terms.
    constexpr int kQtDpi = 96;
    const QMargins margins = window.frameMargins();
    const FramePlacement placement =
        framePlacement(outer, kQtDpi, {margins.left(), margins.top(), margins.right(), margins.bottom()});
    const QSize client(placement.client.width, placement.client.height);
    window.setFramePosition(QPoint(placement.frame.x, placement.frame.y));
    window.resize(client);
    window.setMinimumSize(client);
    window.setMaximumSize(client);
}

} // namespace orvex::platform
