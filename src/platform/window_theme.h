#pragma once

class QWindow;

namespace orvex::platform {

// Windows: the title bar follows the user's app theme (light or dark), now
// and whenever the colours change. Here: the window manager decides.
void followAppTheme(QWindow &window);

} // namespace orvex::platform
