import QtQuick
import QtQuick.Controls
import QtQuick.Templates as T

// A view that scrolls vertically when its content is taller than its room.
// Screen readers meet it as a pane named like the view, with one scroll bar of
// the same name; it never scrolls sideways. Given the focus, it scrolls with
// the arrow and page keys. Built on the template: the style's own view would
// add two unnamed scroll bars.
T.ScrollView {
    id: view
    property bool scrollBarAlwaysShown: false
    implicitWidth: Math.max(implicitBackgroundWidth + leftInset + rightInset, contentWidth + leftPadding + rightPadding)
    implicitHeight: Math.max(implicitBackgroundHeight + topInset + bottomInset,
                             contentHeight + topPadding + bottomPadding)
    contentWidth: availableWidth
    clip: true
    Accessible.role: Accessible.Pane

    T.ScrollBar.vertical: ScrollBar {
        id: bar
        parent: view
        x: view.mirrored ? 0 : view.width - width
        y: view.topPadding
        height: view.availableHeight
        policy: view.scrollBarAlwaysShown ? ScrollBar.AlwaysOn : ScrollBar.AsNeeded
        Accessible.name: view.Accessible.name
    }

    Keys.onPressed: (event) => {
        if (event.key === Qt.Key_Down)
            bar.increase()
        else if (event.key === Qt.Key_Up)
            bar.decrease()
        else if (event.key === Qt.Key_PageDown)
            bar.position = Math.min(1 - bar.size, bar.position + bar.size)
        else if (event.key === Qt.Key_PageUp)
            bar.position = Math.max(0, bar.position - bar.size)
        else
            return
        event.accepted = true
    }
}
