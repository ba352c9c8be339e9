import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import OrvexProxy

ModalDialog {
    id: dialog
    required property UpdateDialogModel model
    objectName: "update-dialog"
    title: model.title
    closePolicy: model.dismissible ? Popup.CloseOnEscape | Popup.CloseOnPressOutside : Popup.NoAutoClose
    visible: model.open
    onClosed: if (dialog.model.open) dialog.model.dismiss()

    ColumnLayout {
        width: dialog.availableWidth
        spacing: Theme.spaceM
        BodyText {
            objectName: "update-notes"
            Layout.fillWidth: true
            muted: false
            text: dialog.model.content
        }
        ProgressBar {
            objectName: "update-dialog-progress"
            Accessible.name: "Download progress"
            visible: dialog.model.installing
            Layout.fillWidth: true
            indeterminate: !dialog.model.progressKnown
            value: dialog.model.progress
        }
    }

    actions: [
        ActionButton {
            objectName: "update-later"
            variant: ActionButton.Variant.Plain
            text: "Later"
            enabled: dialog.model.actionsEnabled
            onClicked: dialog.model.dismiss()
        },
        ActionButton {
            objectName: "update-install"
            text: "Download and install"
            enabled: dialog.model.actionsEnabled
            focus: true
            onClicked: dialog.model.install()
        }
    ]
}
