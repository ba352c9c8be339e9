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

    // Entries that no longer hold must not stay on offer.
    Connections {
        target: header.model
        function onMenuEntriesChanged() { menu.close() }
    }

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
            // Drawn well below its size: mipmaps keep it sharp at any scale.
            mipmap: true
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
            Accessible.onPressAction: clicked()
            ToolTip.text: "Open menu"
            ToolTip.visible: hovered || (activeFocus && KeyboardCue.active)
            Keys.onReturnPressed: clicked()
            Keys.onEnterPressed: clicked()
            onClicked: menu.open()
            FocusRing { shown: menuButton.activeFocus }

            Menu {
                id: menu
                objectName: "menu"
                y: menuButton.height
                // The style's list without its scroll indicator, an unnamed
                // control for a screen reader in a menu that never scrolls.
                contentItem: ListView {
                    implicitHeight: contentHeight
                    model: menu.contentModel
                    interactive: false
                    clip: true
                    currentIndex: menu.currentIndex
                }
                Repeater {
                    model: header.model.menuEntries
                    MenuItem {
                        id: item
                        required property var modelData
                        objectName: "menu-" + modelData.value
                        text: modelData.label
                        Accessible.name: modelData.label
                        Accessible.onPressAction: item.triggered()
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
