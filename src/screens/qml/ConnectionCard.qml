import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import OrvexProxy

// The connection's state, the location chooser and the main button.
Card {
    id: card
    required property ReadyModel model

    RowLayout {
        spacing: Theme.spaceS
        ConnectionPill {
            objectName: "connection-pill"
            connected: card.model.connected
            tone: card.model.connectionPillTone
            text: card.model.connectionPillLabel
        }
        // The running time changes each second inside a box as wide as its
        // widest digits, so the row around it is laid out again only when
        // the hours gain a digit.
        Item {
            visible: card.model.connected
            implicitWidth: Math.ceil(widestTime.advanceWidth)
            implicitHeight: runningTime.implicitHeight
            BodyText {
                id: runningTime
                objectName: "running-time"
                anchors.verticalCenter: parent.verticalCenter
                small: true
                wrapMode: Text.NoWrap
                text: card.model.elapsed
                Accessible.name: card.model.elapsedAccessibleName
            }
            TextMetrics {
                id: widestTime
                font: runningTime.font
                text: card.model.elapsed.replace(/[0-9]/g, "0")
            }
        }
    }
    TitleText {
        objectName: "headline"
        Layout.fillWidth: true
        viewTitle: true
        text: card.model.headline
        elide: Text.ElideRight
        maximumLineCount: 2
    }
    BodyText { text: "Location"; small: true }
    Loader {
        id: chooser
        Layout.fillWidth: true
        // A new identifier means a fresh chooser, dropping its own state.
        property string chooserId: card.model.locationChooserId
        // The fresh chooser keeps the keyboard focus of the one it replaces.
        property bool hadFocus: false
        onChooserIdChanged: {
            hadFocus = activeFocus
            active = false
            active = true
        }
        sourceComponent: ComboBox {
            id: combo
            objectName: card.model.locationChooserId
            model: card.model.locationEntries
            textRole: "label"
            valueRole: "value"
            currentIndex: card.model.locationIndex
            displayText: card.model.locationText
            enabled: card.model.locationChooserEnabled
            activeFocusOnTab: true
            Accessible.name: "Location"
            Accessible.description: enabled ? "" : "Unavailable"
            Accessible.onPressAction: if (enabled) popup.open()
            onActivated: (index) => card.model.selectLocation(valueAt(index))
            Component.onCompleted: if (chooser.hadFocus) forceActiveFocus(Qt.TabFocusReason)
            // The list closes at once. With a screen reader attached, Qt 6.4
            // crashes when the chooser goes (made afresh, another view, the
            // window's end) while the list's closing transition would run.
            popup.exit: null
            // Closed, it shows a long label cut like its open list does.
            contentItem: Label {
                leftPadding: Theme.spaceM
                text: combo.displayText
                textFormat: Text.PlainText
                elide: Text.ElideRight
                verticalAlignment: Text.AlignVCenter
                color: combo.enabled ? Theme.text : Theme.disabledText
                font.pointSize: Theme.bodySize
            }
            delegate: ItemDelegate {
                id: entry
                objectName: "location-entry"
                required property var modelData
                required property int index
                width: combo.width
                text: modelData.label
                highlighted: combo.highlightedIndex === index
                Accessible.name: text
                Accessible.onPressAction: clicked()
                contentItem: Label {
                    Accessible.ignored: true
                    text: entry.text
                    textFormat: Text.PlainText
                    elide: Text.ElideRight
                    color: Theme.text
                    font.pointSize: Theme.bodySize
                }
            }
            FocusRing {
                shown: combo.activeFocus
                topInset: combo.topInset
                bottomInset: combo.bottomInset
                leftInset: combo.leftInset
                rightInset: combo.rightInset
            }
        }
    }
    ActionButton {
        objectName: "main-button"
        Layout.fillWidth: true
        text: card.model.mainButtonLabel
        enabled: card.model.mainButtonEnabled
        tone: card.model.mainButtonSlate ? ActionButton.Tone.Slate : ActionButton.Tone.Brand
        onClicked: card.model.toggle()
    }
}
