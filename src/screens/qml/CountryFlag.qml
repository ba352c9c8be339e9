import QtQuick
import OrvexProxy

// A country's flag in a small 3:2 box with rounded corners; nothing when
// there is no picture.
Item {
    id: flag
    property string source
    property string countryName
    readonly property bool present: picture.loaded
    objectName: "country-flag"
    implicitWidth: present ? Theme.flagWidth : 0
    implicitHeight: present ? Theme.flagHeight : 0
    visible: present
    Accessible.role: Accessible.Graphic
    Accessible.name: countryName
    Accessible.ignored: !present

    RoundedImage {
        id: picture
        anchors.fill: parent
        anchors.margins: Theme.borderWidth
        source: flag.source
        radius: Theme.flagRadius - Theme.borderWidth
    }
    Rectangle {
        anchors.fill: parent
        radius: Theme.flagRadius
        color: "transparent"
        border.color: Theme.border
        border.width: Theme.borderWidth
    }
}
