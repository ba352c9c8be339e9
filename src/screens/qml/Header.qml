import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import OrvexProxy

// The band above every body view: logo, relay pill and menu.
Rectangle {
    id: header
    required property HeaderModel model
    objectName: "orvexproxy-logo"
    implicitHeight: Theme.headerHeight
    color: Theme.surface

    Rectangle {
        anchors.bottom: parent.bottom
        width: parent.width
        height: Theme.borderWidth
        color: Theme.border
    }

    RowLayout {
        anchors.fill: parent
        anchors.leftMargin: Theme.spaceL
        anchors.rightMargin: Theme.spaceS
        spacing: Theme.spaceS

        Image {
            objectName: "orvexproxy-brand-image"
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.margins: Theme.spaceM
            source: "qrc:/assets/logo_dark.png"
            fillMode: Image.PreserveAspectFit
            horizontalAlignment: Image.AlignLeft
            smooth: true
            Accessible.role: Accessible.Graphic
            Accessible.name: "OrvexProxy VPN"
        }
        RelayPill { model: header.model }
        ToolButton {
            id: menuButton
            objectName: "menu-button"
            icon.source: "qrc:/assets/icons/menu.svg"
            icon.color: Theme.text
            activeFocusOnTab: true
            Accessible.name: "Open menu"
            ToolTip.text: "Open menu"
            ToolTip.visible: hovered || visualFocus
            Keys.onReturnPressed: clicked()
            Keys.onEnterPressed: clicked()
            onClicked: {
                menu.entries = header.model.menuEntries()
                menu.open()
            }
            FocusRing { shown: menuButton.visualFocus }

            Menu {
                id: menu
                objectName: "menu"
                property var entries: []
                y: menuButton.height
                Repeater {
                    model: menu.entries
                    MenuItem {
                        id: item
                        required property var modelData
                        objectName: "menu-" + modelData.value
                        text: modelData.label
                        Accessible.name: modelData.label
                        topPadding: modelData.dividerBefore ? Theme.spaceL : Theme.spaceS
                        onTriggered: header.model.select(modelData.value)
                        Rectangle {
                            visible: item.modelData.dividerBefore
                            width: parent.width
                            height: Theme.borderWidth
                            color: Theme.border
                        }
                    }
                }
            }
        }
    }
}
