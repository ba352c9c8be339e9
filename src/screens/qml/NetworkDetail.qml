import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// A label in a fixed-width column, then the value in bold, elided.
RowLayout {
    property alias label: labelText.text
    property alias value: valueText.text
    spacing: Theme.spaceS

    BodyText { id: labelText; Layout.preferredWidth: Theme.detailLabelWidth; small: true; wrapMode: Text.NoWrap }
    Label {
        id: valueText
        objectName: "network-detail-value"
        textFormat: Text.PlainText
        Layout.fillWidth: true
        font.bold: true
        font.pointSize: Theme.bodySize
        color: Theme.text
        elide: Text.ElideRight
    }
}
