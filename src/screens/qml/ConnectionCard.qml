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
        BodyText {
            objectName: "running-time"
            visible: card.model.connected
            small: true
            text: card.model.elapsed
            Accessible.name: card.model.elapsedAccessibleName
        }
    }
    TitleText {
        objectName: "headline"
        Layout.fillWidth: true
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
        onChooserIdChanged: { active = false; active = true }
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
            onActivated: (index) => card.model.selectLocation(valueAt(index))
            delegate: ItemDelegate {
                id: entry
                required property var modelData
                required property int index
                width: combo.width
                text: modelData.label
                highlighted: combo.highlightedIndex === index
                contentItem: Label {
                    text: entry.text
                    textFormat: Text.PlainText
                    elide: Text.ElideRight
                    color: Theme.text
                    font.pointSize: Theme.bodySize
                }
            }
            FocusRing { shown: combo.visualFocus }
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
