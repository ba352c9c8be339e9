import QtQuick
import QtQuick.Controls

// A busy indicator that turns only while it can be seen: not while hidden
// itself, nor while the window is hidden in the tray or minimised.
BusyIndicator {
    running: visible && Window.visibility !== Window.Hidden && Window.visibility !== Window.Minimized
    Accessible.ignored: true
}
