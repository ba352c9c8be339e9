import QtQuick

// Connected or not, as a badge.
Pill {
    id: pill
    property bool connected: false
    color: Theme.toneFill(tone)
    border.width: 0
    textColor: Theme.toneText(tone)

    Icon { visible: pill.connected; iconName: "check"; iconSize: Theme.spaceM; color: Theme.toneText(pill.tone); anchors.centerIn: parent }
    Dot { visible: !pill.connected; hollow: true; tint: Theme.toneText(pill.tone) }
}
