import QtQuick

// The visible keyboard focus of a control: place it inside the control.
Rectangle {
    property bool shown: false
    anchors.fill: parent
    anchors.margins: -Theme.focusRingWidth
    radius: Theme.radiusS + Theme.focusRingWidth
    color: "transparent"
    border.color: Theme.slate
    border.width: Theme.focusRingWidth
    visible: shown
    Accessible.ignored: true
}
