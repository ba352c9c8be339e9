import QtQuick
import QtQuick.Controls

// Running text; grey and small where the views ask for it. Plain text:
// much of what the views show comes from the relay or the update feed.
Label {
    textFormat: Text.PlainText
    property bool muted: true
    property bool small: false
    font.pointSize: small ? Theme.smallSize : Theme.bodySize
    color: muted ? Theme.mutedText : Theme.text
    wrapMode: Text.Wrap
}
