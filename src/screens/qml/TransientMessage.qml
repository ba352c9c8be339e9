import QtQuick
import QtQuick.Controls
import OrvexProxy

// A short message at the bottom of the window; it goes away by itself.
Rectangle {
    id: message
    required property MessageModel model
    objectName: "transient-message"
    visible: model.visible
    anchors.horizontalCenter: parent.horizontalCenter
    anchors.bottom: parent.bottom
    anchors.bottomMargin: Theme.spaceL
    width: Math.min(parent.width - 2 * Theme.spaceL, Theme.bodyMaxWidth)
    implicitHeight: label.implicitHeight + 2 * Theme.spaceM
    radius: Theme.radiusS
    color: Theme.slate
    z: 10
    Accessible.role: Accessible.AlertMessage
    Accessible.name: label.text

    Label {
        id: label
        anchors.fill: parent
        anchors.margins: Theme.spaceM
        text: message.model.text
        textFormat: Text.PlainText
        color: Theme.textOnBrand
        wrapMode: Text.Wrap
        font.pointSize: Theme.bodySize
    }
}
