import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import OrvexProxy

// The terms of use, accepted once per device.
Card {
    id: view
    required property TermsModel model
    Accessible.role: Accessible.Pane
    Accessible.name: "Terms of Use"

    RowLayout {
        spacing: Theme.spaceS
        Icon { iconName: "document" }
        TitleText { objectName: "terms-title"; Layout.fillWidth: true; text: "Terms of Use"; viewTitle: true }
    }
    BodyText {
        Layout.fillWidth: true
        text: "Please read and accept the terms to use OrvexProxy. They include Community bandwidth sharing. You only do this once."
    }
    Rectangle {
        Layout.fillWidth: true
        Layout.fillHeight: true
        Layout.minimumHeight: Theme.iconTile * 2
        radius: Theme.radiusS
        border.color: Theme.border
        border.width: Theme.borderWidth
        color: Theme.surface
        FocusRing { shown: termsBox.activeFocus }
        ScrollingView {
            id: termsBox
            objectName: "terms-text"
            anchors.fill: parent
            anchors.margins: Theme.spaceS
            scrollBarAlwaysShown: true
            // Read and scrolled from the keyboard too.
            activeFocusOnTab: true
            Accessible.name: "Terms of Use text"
            BodyText {
                width: termsBox.availableWidth - termsBox.ScrollBar.vertical.width - Theme.spaceS
                small: true
                muted: false
                text: view.model.text
            }
        }
    }
    CheckBox {
        id: acceptance
        objectName: "accept-terms"
        text: "I accept the terms"
        checked: view.model.accepted
        enabled: view.model.choiceEnabled
        padding: 0
        activeFocusOnTab: true
        Accessible.name: text
        Accessible.description: enabled ? "" : "Unavailable"
        Accessible.onPressAction: if (enabled) view.model.toggleAccepted()
        Accessible.onToggleAction: if (enabled) view.model.toggleAccepted()
        Keys.onReturnPressed: view.model.toggleAccepted()
        Keys.onEnterPressed: view.model.toggleAccepted()
        onToggled: view.model.accepted = checked
        FocusRing { shown: acceptance.activeFocus }
    }
    ActionButton {
        objectName: "accept-and-continue"
        Layout.fillWidth: true
        text: view.model.acceptLabel
        enabled: view.model.acceptEnabled
        onClicked: view.model.accept()
    }
    ActionButton {
        objectName: "exit"
        Layout.alignment: Qt.AlignHCenter
        variant: ActionButton.Variant.Plain
        text: "Exit"
        enabled: view.model.choiceEnabled
        onClicked: view.model.exit()
    }
}
