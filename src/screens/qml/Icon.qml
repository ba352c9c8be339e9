import QtQuick
import QtQuick.Controls.impl

// One of the window's line icons, tinted.
IconImage {
    property string iconName
    property int iconSize: Theme.iconSize

    source: iconName.length > 0 ? "qrc:/assets/icons/" + iconName + ".svg" : ""
    sourceSize.width: iconSize
    sourceSize.height: iconSize
    color: Theme.brand
    Accessible.ignored: true
}
