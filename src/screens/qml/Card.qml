import QtQuick
import QtQuick.Layouts

// A white surface with rounded corners and a thin border, without shadow.
Rectangle {
    id: card
    default property alias content: column.data
    property int padding: Theme.spaceL
    property alias spacing: column.spacing

    color: Theme.surface
    radius: Theme.radiusM
    border.color: Theme.border
    border.width: Theme.borderWidth
    implicitHeight: column.implicitHeight + 2 * padding
    implicitWidth: column.implicitWidth + 2 * padding

    ColumnLayout {
        id: column
        anchors.fill: parent
        anchors.margins: card.padding
        spacing: Theme.spaceM
    }
}
