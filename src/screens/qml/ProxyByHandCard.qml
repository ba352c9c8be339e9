import QtQuick
import QtQuick.Layouts
import OrvexProxy

// Where the desktop's proxy setting is not switched: the addresses to set by hand.
Card {
    id: card
    required property ReadyModel model

    TitleText {
        Layout.fillWidth: true
        headline: false
        text: card.model.proxyByHandTitle
    }
    BodyText {
        Layout.fillWidth: true
        small: true
        text: card.model.proxyByHandText
    }
    Repeater {
        model: card.model.proxyByHandAddresses
        DetailRow {
            required property var modelData
            objectName: "proxy-by-hand-address"
            Layout.fillWidth: true
            label: modelData.label
            value: modelData.value
        }
    }
}
