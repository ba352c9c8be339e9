import QtQuick
import QtQuick.Controls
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
            BusyIndicator {
                running: true
                implicitWidth: Theme.iconTile
                implicitHeight: Theme.iconTile
                Accessible.ignored: true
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
