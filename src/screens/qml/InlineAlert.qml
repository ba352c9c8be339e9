import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import OrvexProxy

// A light-pink box with a message and a compact close button.
Rectangle {
    id: alert
    property alias text: message.text
    signal dismissed()

    implicitHeight: row.implicitHeight + 2 * Theme.spaceS
    radius: Theme.radiusS
    color: Theme.alertTint
    Accessible.role: Accessible.AlertMessage
    Accessible.name: message.text

    RowLayout {
        id: row
        anchors.fill: parent
        anchors.margins: Theme.spaceS
        spacing: Theme.spaceS
        Icon { iconName: "info"; iconSize: Theme.iconSize - Theme.spaceM }
        BodyText {
            id: message
            objectName: alert.objectName + "-text"
            Layout.fillWidth: true
            small: true
            muted: false
        }
        ToolButton {
            id: close
            icon.source: "qrc:/assets/icons/close.svg"
            icon.width: 17
            icon.height: 17
            icon.color: Theme.text
            padding: Theme.spaceXs
            implicitWidth: implicitContentWidth + 2 * padding + Theme.spaceM
            implicitHeight: implicitWidth
            objectName: alert.objectName + "-dismiss"
            Accessible.name: "Dismiss"
            Accessible.onPressAction: clicked()
            ToolTip.text: "Dismiss"
            ToolTip.visible: hovered || (activeFocus && KeyboardCue.active)
            activeFocusOnTab: true
            Keys.onReturnPressed: clicked()
            Keys.onEnterPressed: clicked()
            onClicked: alert.dismissed()
            FocusRing { shown: close.activeFocus }
        }
    }
}
