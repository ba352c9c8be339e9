import QtQuick
import OrvexProxy

// The visible keyboard focus: place it inside the item and pass whether the
// item has the active focus. It shows while the keyboard is in use, wherever
// the focus came from (a key, or a new view handing it to its heading). A
// control whose style draws it inside its own bounds passes those insets, so
// the ring hugs what is seen.
Rectangle {
    property bool shown: false
    property real topInset: 0
    property real bottomInset: 0
    property real leftInset: 0
    property real rightInset: 0
    objectName: "focus-ring"
    anchors.fill: parent
    anchors.topMargin: topInset - Theme.focusRingWidth
    anchors.bottomMargin: bottomInset - Theme.focusRingWidth
    anchors.leftMargin: leftInset - Theme.focusRingWidth
    anchors.rightMargin: rightInset - Theme.focusRingWidth
    radius: Theme.radiusS + Theme.focusRingWidth
    color: "transparent"
    border.color: Theme.slate
    border.width: Theme.focusRingWidth
    visible: shown && KeyboardCue.active
    Accessible.ignored: true
}
