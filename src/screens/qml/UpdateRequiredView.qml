import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import OrvexProxy

// The installed version may no longer be used.
ScrollingView {
    id: view
    required property StatusModel model
    // The view's title inside takes the focus.
    focus: true
    Accessible.name: "Update required"

    Card {
        width: view.availableWidth

        RowLayout {
            spacing: Theme.spaceS
            Icon { iconName: "update" }
            TitleText {
                objectName: "update-required-title"
                Layout.fillWidth: true
                text: "Update required"
                viewTitle: true
            }
        }
        BodyText { Layout.fillWidth: true; text: "A new version is available. Please update to use OrvexProxy." }
        BodyText {
            visible: view.model.updateErrorShown
            Layout.fillWidth: true
            color: Theme.brand
            text: view.model.updateError
        }
        ProgressBar {
            objectName: "update-progress"
            Accessible.name: "Download progress"
            visible: view.model.installing
            Layout.fillWidth: true
            indeterminate: !view.model.progressKnown
            value: view.model.progress
        }
        ActionButton {
            objectName: "update-button"
            Layout.fillWidth: true
            text: view.model.updateButtonLabel
            enabled: view.model.updateButtonEnabled
            onClicked: view.model.pressUpdate()
        }
    }
}
