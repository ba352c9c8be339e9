import QtQuick

// A round marker, filled or hollow.
Rectangle {
    property bool hollow: false
    property color tint: Theme.availableDot
    anchors.centerIn: parent
    width: Theme.spaceS
    height: Theme.spaceS
    radius: width / 2
    color: hollow ? "transparent" : tint
    border.color: tint
    border.width: hollow ? Theme.borderWidth + 0.5 : 0
}
