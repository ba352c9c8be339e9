import QtQuick
import QtQuick.Controls
import OrvexProxy

// The relay's state in the header.
Pill {
    id: pill
    required property HeaderModel model
    readonly property bool offline: model.relayPill === HeaderModel.PillOffline
    objectName: "relay-pill"
    text: model.relayPillLabel
    color: offline ? Theme.warningTint : Theme.surface
    border.color: offline ? Theme.warningBorder : Theme.border
    textColor: offline ? Theme.warningText : Theme.text

    BusyIndicator {
        visible: pill.model.relayPill === HeaderModel.PillChecking
        running: visible
        anchors.fill: parent
        padding: 0
    }
    Dot {
        visible: pill.model.relayPill !== HeaderModel.PillChecking
        tint: pill.offline ? Theme.warningBorder : Theme.availableDot
    }
}
