import QtQuick
import QtQuick.Controls
import OrvexProxy

ModalDialog {
    id: dialog
    required property AboutDialogModel model
    objectName: "about-dialog"
    title: "About OrvexProxy"
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    visible: model.open
    onClosed: if (dialog.model.open) dialog.model.dismiss()

    BodyText {
        objectName: "about-version"
        width: dialog.availableWidth
        muted: false
        // Our own markup around a version escaped in C++.
        textFormat: Text.StyledText
        text: dialog.model.versionLine
        Accessible.name: dialog.model.versionAccessibleName
    }

    actions: [
        ActionButton {
            objectName: "about-check-for-updates"
            variant: ActionButton.Variant.Plain
            text: "Check for updates"
            onClicked: dialog.model.checkForUpdates()
        },
        ActionButton {
            objectName: "about-close"
            text: "Close"
            focus: true
            onClicked: dialog.model.closeDialog()
        }
    ]
}
