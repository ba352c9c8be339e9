import QtQuick
import QtQuick.Controls.impl

// One of the window's line icons, tinted.
IconImage {
    property string name
    property int size: Theme.iconSize

    source: name.length > 0 ? "qrc:/assets/icons/" + name + ".svg" : ""
    sourceSize: Qt.size(size, size)
    color: Theme.brand
    Accessible.ignored: true
}
