import QtQuick

// A dialog made from its file the first time it opens, and kept afterwards
// so that it still closes as it opens: the window starts, and draws its first
// frame, without it.
Item {
    id: holder
    required property string file
    required property QtObject model
    required property bool open
    property QtObject dialog: null

    function make() {
        if (open && !dialog)
            dialog = Qt.createComponent(Qt.resolvedUrl(file)).createObject(holder.parent, { model: holder.model })
    }
    onOpenChanged: make()
    Component.onCompleted: make()
}
