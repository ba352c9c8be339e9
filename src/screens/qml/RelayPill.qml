import QtQuick
import OrvexProxy

// The relay's state in the header.
Pill {
    id: pill
    required property HeaderModel model
    objectName: "relay-pill"
    text: model.relayPillLabel
    Accessible.name: model.relayPillAccessibleName
    tone: model.relayPillTone
    color: Theme.toneFill(tone)
    border.color: Theme.toneBorder(tone)
    textColor: Theme.toneText(tone)

    Spinner {
        visible: pill.model.relayPill === HeaderModel.PillChecking
        anchors.fill: parent
        padding: 0
    }
    Dot {
        visible: pill.model.relayPill !== HeaderModel.PillChecking
        tint: Theme.toneMarker(pill.tone)
    }
}
