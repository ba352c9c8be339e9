import QtQuick
import QtQuick.Layouts
import OrvexProxy

// The relay cannot be reached; it is retried on a countdown.
ScrollingView {
    id: view
    required property StatusModel model
    // The view's title inside takes the focus.
    focus: true
    Accessible.name: "Can’t reach OrvexProxy"

    Card {
        width: view.availableWidth

        IconTile { Layout.alignment: Qt.AlignHCenter; iconName: "cloud_off"; iconColor: Theme.mutedText }
        TitleText {
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            objectName: "relay-offline-title"
            text: "Can’t reach OrvexProxy"
            viewTitle: true
        }
        BodyText {
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            text: "The relay didn’t respond. Your own internet still works, but you can’t connect through OrvexProxy right now."
        }
        Rectangle {
            Layout.fillWidth: true
            implicitHeight: status.implicitHeight + 2 * Theme.spaceM
            radius: Theme.radiusS
            color: Theme.neutralTint
            RowLayout {
                id: status
                anchors.centerIn: parent
                spacing: Theme.spaceS
                Spinner {
                    visible: view.model.refreshing
                    implicitWidth: Theme.spaceXl
                    implicitHeight: Theme.spaceXl
                    padding: 0
                }
                Icon { visible: !view.model.refreshing; iconName: "refresh"; iconSize: Theme.spaceL + Theme.spaceXs; color: Theme.mutedText }
                BodyText {
                    objectName: "retry-status"
                    text: view.model.retryStatus
                    muted: false
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
            }
        }
        ActionButton {
            objectName: "retry-now"
            Layout.fillWidth: true
            tone: ActionButton.Tone.Slate
            text: "Retry now"
            enabled: view.model.actionsEnabled
            onClicked: view.model.retryRelay()
        }
        // Whether the details show is said too. Qt 6.4 has no expanded state
        // for Quick items, and a checkable button would draw the style's
        // toggle bar.
        ActionButton {
            id: detailsToggle
            objectName: "technical-details"
            property bool expanded: false
            variant: ActionButton.Variant.Plain
            tone: ActionButton.Tone.Slate
            text: "Technical details"
            icon.source: expanded ? "qrc:/assets/icons/expand_less.svg" : "qrc:/assets/icons/expand_more.svg"
            Accessible.description: expanded ? "Shown" : "Hidden"
            onClicked: expanded = !expanded
        }
        BodyText {
            objectName: "technical-details-text"
            visible: detailsToggle.expanded
            Layout.fillWidth: true
            small: true
            text: view.model.technicalDetails
        }
    }
}
