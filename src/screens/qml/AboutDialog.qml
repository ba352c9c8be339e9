import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import OrvexProxy

Dialog {
    id: dialog
    required property AboutDialogModel model
    objectName: "about-dialog"
    parent: Overlay.overlay
    anchors.centerIn: parent
    width: Math.min(parent.width - 2 * Theme.spaceL, Theme.bodyMaxWidth)
    modal: true
    title: "About OrvexProxy"
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    visible: model.open
    onClosed: if (dialog.model.open) dialog.model.dismiss()

    BodyText {
        objectName: "about-version"
        width: dialog.availableWidth
        muted: false
        textFormat: Text.StyledText
        text: dialog.model.versionLine
        Accessible.name: "Version " + dialog.model.version
    }

    footer: Pane {
        padding: Theme.spaceS
        rightPadding: Theme.spaceXl
        background: null
        RowLayout {
            anchors.right: parent.right
            spacing: Theme.spaceS
            ActionButton {
                objectName: "about-check-for-updates"
                variant: ActionButton.Variant.Plain
                text: "Check for updates"
                onClicked: dialog.model.checkForUpdates()
            }
            ActionButton {
                objectName: "about-close"
                text: "Close"
                focus: true
                onClicked: dialog.model.closeDialog()
            }
        }
    }
}
