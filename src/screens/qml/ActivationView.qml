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
    Accessible.role: Accessible.Pane
    Accessible.name: view.model.title

    Card {
        id: card
        width: parent.width

        RowLayout {
            spacing: Theme.spaceS
            Icon { iconName: view.model.iconName }
            TitleText {
                objectName: "activation-title"
                Layout.fillWidth: true
                text: view.model.title
                viewTitle: true
            }
        }
        BodyText {
            Layout.fillWidth: true
            text: view.model.body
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
            placeholderTextColor: Theme.mutedText
            text: view.model.inviteCode
            enabled: view.model.inputEnabled
            inputMethodHints: Qt.ImhPreferUppercase | Qt.ImhNoPredictiveText | Qt.ImhNoAutoUppercase
            Accessible.name: "Invite code (optional)"
            Accessible.description: enabled ? "" : "Unavailable"
            onTextEdited: view.model.inviteCode = text
            onAccepted: view.model.activate()
        }
        BodyText {
            visible: view.model.errorShown
            Layout.fillWidth: true
            text: view.model.errorText
            color: Theme.error
            small: true
            maximumLineCount: 3
            elide: Text.ElideRight
        }
        ActionButton {
            objectName: "activate"
            visible: !view.model.blocked
            Layout.fillWidth: true
            text: view.model.buttonLabel
            enabled: view.model.inputEnabled
            onClicked: view.model.activate()
        }
        ActionButton {
            objectName: "blocked-check-again"
            visible: view.model.blocked
            Layout.fillWidth: true
            variant: ActionButton.Variant.Outlined
            text: view.model.blockedButtonLabel
            enabled: view.model.inputEnabled
            onClicked: view.model.activate()
        }
    }
}
