import QtQuick

// Connected or not, as a badge.
Pill {
    id: pill
    property bool connected: false
    color: connected ? Theme.successTint : Theme.neutralTint
    border.width: 0
    textColor: connected ? Theme.successText : Theme.mutedText

    Icon { visible: pill.connected; iconName: "check"; iconSize: Theme.spaceM; color: Theme.successText; anchors.centerIn: parent }
    Dot { visible: !pill.connected; hollow: true; tint: Theme.mutedText }
}
