import QtQuick
import QtQuick.Layouts
import OrvexProxy

// The current network may not be used.
ScrollingView {
    id: view
    required property StatusModel model
    // The view's title inside takes the focus.
    focus: true
    Accessible.name: "This network can’t be used"

    Card {
        width: view.availableWidth

        IconTile { iconName: "warning"; color: Theme.cautionTint; iconColor: Theme.cautionIcon }
        TitleText {
            objectName: "blocked-network-title"
            Layout.fillWidth: true
            text: "This network can’t be used"
            viewTitle: true
        }
        BodyText {
            Layout.fillWidth: true
            text: "You need a home broadband or mobile connection. This one looks like a VPN or data center."
        }
        BodyText { text: "TRY THIS"; small: true; font.bold: true; font.letterSpacing: 1 }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 0
            NumberedStep { Layout.fillWidth: true; number: 1; text: "Turn off any VPN, proxy or work network tunnel." }
            NumberedStep { Layout.fillWidth: true; number: 2; text: "Switch to a mobile hotspot or your home Wi-Fi or cable." }
            NumberedStep { Layout.fillWidth: true; number: 3; text: "Check again below." }
        }
        ActionButton {
            objectName: "check-network"
            Layout.fillWidth: true
            text: view.model.checkNetworkLabel
            enabled: view.model.actionsEnabled
            onClicked: view.model.checkNetwork()
        }
        Rectangle { Layout.fillWidth: true; implicitHeight: Theme.borderWidth; color: Theme.border }
        DetailRow { Layout.fillWidth: true; label: "Your IP"; value: view.model.publicIp }
        DetailRow { Layout.fillWidth: true; label: "Classified as"; value: view.model.connectionType }
    }
}
