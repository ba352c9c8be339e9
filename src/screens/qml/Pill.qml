import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import OrvexProxy

// A small rounded badge: a marker, then a label.
Rectangle {
    id: pill
    default property alias marker: markerSlot.data
    property alias text: label.text
    property alias textColor: label.color
    // A HeaderModel.Tone the pill's owner colours itself by.
    property int tone: HeaderModel.ToneNeutral

    implicitWidth: row.implicitWidth + 2 * Theme.spaceM
    implicitHeight: row.implicitHeight + Theme.spaceS
    radius: height / 2
    color: Theme.surface
    border.color: Theme.border
    border.width: Theme.borderWidth
    Accessible.role: Accessible.StaticText
    Accessible.name: label.text

    RowLayout {
        id: row
        anchors.centerIn: parent
        spacing: Theme.spaceXs
        Item {
            id: markerSlot
            implicitWidth: Theme.spaceM
            implicitHeight: Theme.spaceM
        }
        Label {
            id: label
            textFormat: Text.PlainText
            font.pointSize: Theme.smallSize
            font.bold: true
            color: Theme.text
            // The pill itself carries the name.
            Accessible.ignored: true
        }
    }
}
