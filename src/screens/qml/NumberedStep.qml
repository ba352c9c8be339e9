import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// A numbered instruction: the number in a light-grey circle, then the text.
RowLayout {
    id: step
    property int number: 1
    property alias text: body.text
    spacing: Theme.spaceS
    Layout.bottomMargin: Theme.spaceS

    Rectangle {
        Layout.alignment: Qt.AlignTop
        implicitWidth: Theme.spaceXl
        implicitHeight: Theme.spaceXl
        radius: width / 2
        color: Theme.neutralTint
        Label {
            anchors.centerIn: parent
            text: String(step.number)
            font.pointSize: Theme.smallSize
            font.bold: true
            color: Theme.text
        }
    }
    BodyText {
        id: body
        Layout.fillWidth: true
        Layout.alignment: Qt.AlignTop
        muted: false
    }
}
