import QtQuick
import OrvexProxy

// The visible keyboard focus: place it inside the item and pass whether the
// item has the active focus. It shows while the keyboard is in use, wherever
// the focus came from (a key, or a new view handing it to its heading).
Rectangle {
    property bool shown: false
    objectName: "focus-ring"
    anchors.fill: parent
    anchors.margins: -Theme.focusRingWidth
    radius: Theme.radiusS + Theme.focusRingWidth
    color: "transparent"
    border.color: Theme.slate
    border.width: Theme.focusRingWidth
    visible: shown && KeyboardCue.active
    Accessible.ignored: true
}
