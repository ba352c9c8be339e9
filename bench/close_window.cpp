// Closes a top-level window the way a window manager's close button does
// (WM_DELETE_WINDOW) and waits until it is no longer on screen; OrvexProxy
// hides to the tray then. For scripts/bench idle, which has no window manager.
//
//   close_window <title>      exit code 0 once the window is unmapped
#include "x11_windows.h"

#include <chrono>
#include <cstdio>
#include <thread>

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: close_window <title>\n");
        return 2;
    }
    orvex::test::X11Windows display;
    const std::optional<xcb_window_t> window = display.find(QString::fromUtf8(argv[1]));
    if (!display.connected() || !window) {
        std::fprintf(stderr, "no window titled %s\n", argv[1]);
        return 1;
    }
    display.requestClose(*window);
    for (int attempt = 0; attempt < 100; ++attempt) {
        if (!display.viewable(*window))
            return 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::fprintf(stderr, "%s is still on screen 5 s after the close request\n", argv[1]);
    return 1;
}
