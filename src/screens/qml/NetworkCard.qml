import QtQuick
import QtQuick.Layouts
import OrvexProxy

// The network the traffic leaves from: address, place, provider and flag.
Card {
    id: card
    required property ReadyModel model

    BodyText {
        visible: !card.model.networkKnown
        small: true
        text: "Checking your connection…"
    }
    RowLayout {
        visible: card.model.networkKnown
        Layout.fillWidth: true
        spacing: Theme.spaceM
        ColumnLayout {
            Layout.fillWidth: true
            spacing: Theme.spaceXs
            Repeater {
                model: card.model.networkDetails
                NetworkDetail {
                    required property var modelData
                    Layout.fillWidth: true
                    label: modelData.label
                    value: modelData.value
                }
            }
        }
        CountryFlag {
            Layout.alignment: Qt.AlignTop
            source: card.model.flagSource
            countryName: card.model.flagName
        }
    }
}
