import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// Shown while start-up runs.
Item {
    Card {
        anchors.centerIn: parent
        width: parent.width
        RowLayout {
            spacing: Theme.spaceM
            BusyIndicator { running: true; implicitWidth: Theme.iconTile; implicitHeight: Theme.iconTile }
            TitleText {
                Layout.fillWidth: true
                headline: false
                text: "Checking your connection…"
            }
        }
    }
}
