import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import OrvexProxy

// Registration of the device, with an optional invite code; or the notice
// that the relay blocked it.
Item {
    id: view
    required property ActivationModel model
    implicitHeight: card.implicitHeight

    Card {
        id: card
        width: parent.width

        RowLayout {
            spacing: Theme.spaceS
            Icon { iconName: view.model.blocked ? "block" : "key" }
            TitleText {
                Layout.fillWidth: true
                text: view.model.blocked ? "This device is blocked" : "Activate this device"
            }
        }
        BodyText {
            Layout.fillWidth: true
            text: view.model.blocked
                  ? "OrvexProxy has blocked this device, so it cannot be used or share its connection. Contact OrvexProxy support if you think this is a mistake."
                  : "OrvexProxy could not activate this device automatically. Try again, or enter an invite code if you were given one."
        }

        BodyText {
            visible: !view.model.blocked
            text: "Invite code (optional)"
            small: true
            muted: false
        }
        TextField {
            id: inviteCode
            objectName: "invite-code"
            visible: !view.model.blocked
            Layout.fillWidth: true
            placeholderText: "XXXX-XXXX-XXXX-XXXX"
            text: view.model.inviteCode
            enabled: !view.model.activating
            focus: !view.model.blocked
            inputMethodHints: Qt.ImhPreferUppercase | Qt.ImhNoPredictiveText | Qt.ImhNoAutoUppercase
            Accessible.name: "Invite code (optional)"
            onTextEdited: view.model.inviteCode = text
            onAccepted: view.model.activate()
        }
        BodyText {
            visible: !view.model.blocked && view.model.errorText.length > 0
            Layout.fillWidth: true
            text: view.model.errorText
            color: Theme.error
            small: true
            maximumLineCount: 3
            elide: Text.ElideRight
        }
        ActionButton {
            visible: !view.model.blocked
            Layout.fillWidth: true
            text: view.model.buttonLabel
            enabled: !view.model.activating
            onClicked: view.model.activate()
        }
        ActionButton {
            visible: view.model.blocked
            Layout.fillWidth: true
            variant: ActionButton.Variant.Outlined
            text: view.model.blockedButtonLabel
            enabled: !view.model.activating
            focus: view.model.blocked
            onClicked: view.model.activate()
        }
    }
}
