import QtQuick

// A country's flag in a small 3:2 box; nothing when there is no picture.
Item {
    id: flag
    property string source
    property string countryName
    readonly property bool present: source.length > 0 && picture.status === Image.Ready
    objectName: "country-flag"
    implicitWidth: present ? Theme.flagWidth : 0
    implicitHeight: present ? Theme.flagHeight : 0
    visible: present
    Accessible.role: Accessible.Graphic
    Accessible.name: countryName
    Accessible.ignored: !present

    Image {
        id: picture
        anchors.fill: parent
        anchors.margins: Theme.borderWidth
        source: flag.source
        fillMode: Image.PreserveAspectCrop
        sourceSize.width: Theme.flagWidth * 2
        sourceSize.height: Theme.flagHeight * 2
        smooth: true
    }
    Rectangle {
        anchors.fill: parent
        radius: Theme.radiusS / 2
        color: "transparent"
        border.color: Theme.border
        border.width: Theme.borderWidth
    }
}
