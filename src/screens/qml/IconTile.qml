import QtQuick

// An icon on a rounded tile of a light tint.
Rectangle {
    property alias iconName: icon.iconName
    property alias iconColor: icon.color

    implicitWidth: Theme.iconTile
    implicitHeight: Theme.iconTile
    radius: Theme.radiusM
    color: Theme.neutralTint
    Accessible.ignored: true

    Icon {
        id: icon
        anchors.centerIn: parent
        iconSize: Theme.iconSize - Theme.spaceS
    }
}
