import QtQuick
import QtQuick.Controls

// A view's title in the bold headline style.
Label {
    textFormat: Text.PlainText
    property bool headline: true
    font.pointSize: headline ? Theme.headlineSize : Theme.titleSize
    font.bold: true
    color: Theme.text
    wrapMode: Text.Wrap
    Accessible.role: Accessible.Heading
}
