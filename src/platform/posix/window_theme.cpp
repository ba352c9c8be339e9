#include "platform/window_theme.h"

namespace orvex::platform {

void followAppTheme(QWindow &)
{
    // The window manager draws the frame here.
}

} // namespace orvex::platform
