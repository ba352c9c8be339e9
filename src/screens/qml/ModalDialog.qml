import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import OrvexProxy

// A modal dialog over the whole window with its title as plain text (it can
// carry a version from the update feed) and its actions at the right of the
// footer. It sits on whole pixels: centred at a half pixel, the edges of the
// style's shadow layer come out ragged. A popup does not take the style's
// colours from the layout it is declared in, so it is given them here.
Dialog {
    id: dialog
    property alias actions: actionRow.data

    parent: Overlay.overlay
    Material.theme: Material.Light
    Material.primary: Theme.brand
    Material.accent: Theme.brand
    x: Math.round((parent.width - width) / 2)
    y: Math.round((parent.height - height) / 2)
    width: Math.min(parent.width - 2 * Theme.spaceL, Theme.bodyMaxWidth)
    modal: true
    // Opened, it holds the keyboard focus, on the action that has it.
    focus: true

    header: TitleText {
        objectName: dialog.objectName + "-title"
        visible: text.length > 0
        text: dialog.title
        headline: false
        padding: Theme.spaceXl
        bottomPadding: 0
    }

    footer: Pane {
        // Only a row for the actions: a screen reader meets them in the dialog.
        Accessible.ignored: true
        // The action marked for it takes the keyboard focus.
        focus: true
        padding: Theme.spaceS
        rightPadding: Theme.spaceXl
        background: null
        RowLayout {
            id: actionRow
            anchors.right: parent.right
            spacing: Theme.spaceS
        }
    }
}
