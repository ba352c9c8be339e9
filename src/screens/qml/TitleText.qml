import QtQuick
import OrvexProxy

// A title in the bold headline style. A view's own title (viewTitle) takes
// the focus when the view appears, so a screen reader announces the view by
// it, and it is a Tab stop: in Qt 6.4, Tab from an item outside the Tab
// order starts over at the window's first stop. A plain Text: the style's
// Label would claim the role of a static text for itself.
Text {
    id: title
    property bool headline: true
    property bool viewTitle: false
    textFormat: Text.PlainText
    font.pointSize: headline ? Theme.headlineSize : Theme.titleSize
    font.bold: true
    color: Theme.text
    wrapMode: Text.Wrap
    focus: viewTitle
    activeFocusOnTab: viewTitle
    Accessible.role: Accessible.Heading
    Accessible.name: text
    FocusRing { shown: title.activeFocus }
}
