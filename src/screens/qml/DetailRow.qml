import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// A label taking the free width, the value in bold at the right end.
RowLayout {
    property alias label: labelText.text
    property alias value: valueText.text
    spacing: Theme.spaceS

    BodyText { id: labelText; Layout.fillWidth: true; small: true }
    Label { id: valueText; textFormat: Text.PlainText; font.bold: true; color: Theme.text; font.pointSize: Theme.bodySize }
}
