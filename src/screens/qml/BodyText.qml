import QtQuick
import QtQuick.Controls

// Running text; grey and small where the views ask for it.
Label {
    property bool muted: true
    property bool small: false
    font.pointSize: small ? Theme.smallSize : Theme.bodySize
    color: muted ? Theme.mutedText : Theme.text
    wrapMode: Text.Wrap
}
