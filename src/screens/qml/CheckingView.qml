import QtQuick
import QtQuick.Layouts

// Shown while start-up runs.
Item {
    Accessible.role: Accessible.Pane
    Accessible.name: "Checking your connection…"

    Card {
        anchors.centerIn: parent
        width: parent.width
        RowLayout {
            spacing: Theme.spaceM
            Spinner {
                implicitWidth: Theme.iconTile
                implicitHeight: Theme.iconTile
            }
            TitleText {
                objectName: "checking-title"
                Layout.fillWidth: true
                headline: false
                viewTitle: true
                text: "Checking your connection…"
            }
        }
    }
}
