import QtQuick
import QtQuick.Controls.Material
import QtQuick.Layouts
import OrvexProxy

// The window: the header above the body view the home screen chose, the
// dialogs and the transient message.
Rectangle {
    id: root
    required property HomeScreen home

    width: 420
    height: 700
    color: Theme.background
    Material.theme: Material.Light
    Material.primary: Theme.brand
    Material.accent: Theme.brand

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        Header {
            Layout.fillWidth: true
            model: root.home.header
        }

        Loader {
            id: body
            objectName: "body"
            Layout.fillHeight: true
            Layout.preferredWidth: Math.min(root.width - 2 * Theme.spaceL, Theme.bodyMaxWidth)
            Layout.alignment: Qt.AlignTop | Qt.AlignHCenter
            Layout.topMargin: Theme.spaceS
            Layout.bottomMargin: Theme.spaceL
            focus: true
            // Only the view shown is loaded, by its file: the others' types
            // load when their state first arrives, not before the first frame.
            readonly property var view: {
                switch (root.home.body) {
                case HomeScreen.Terms: return { file: "TermsView.qml", model: root.home.terms }
                case HomeScreen.Activation: return { file: "ActivationView.qml", model: root.home.activation }
                case HomeScreen.Ready: return { file: "ReadyView.qml", model: root.home.ready }
                case HomeScreen.RelayOffline: return { file: "RelayOfflineView.qml", model: root.home.status }
                case HomeScreen.UpdateRequired: return { file: "UpdateRequiredView.qml", model: root.home.status }
                case HomeScreen.BlockedNetwork: return { file: "BlockedNetworkView.qml", model: root.home.status }
                default: return { file: "CheckingView.qml", model: null }
                }
            }
            function show() {
                setSource(Qt.resolvedUrl(view.file), view.model ? { model: view.model } : {})
            }
            onViewChanged: show()
            Component.onCompleted: show()
            onLoaded: root.focusView()
        }
    }

    // The view shown takes the keyboard focus (its title, for a screen reader
    // to announce), unless the menu or a dialog holds it: the focus comes to
    // the view when that closes. The first view is made before the window
    // takes the layout in, so it is focused once the window is there.
    function focusView() {
        const window = root.Window.window
        if (!window)
            return
        const focused = window.activeFocusItem
        if (!focused || focused === window.contentItem || root.encloses(focused))
            body.forceActiveFocus()
    }
    readonly property var hostWindow: Window.window
    onHostWindowChanged: focusView()

    // A closing popup hands the focus to the window's content item, where
    // no one sees it: it goes back to what had it before the popup opened
    // (the menu button, say), or else to the view.
    property Item lastFocused: null
    function encloses(item) {
        for (let ancestor = item; ancestor; ancestor = ancestor.parent) {
            if (ancestor === root)
                return true
        }
        return false
    }
    Connections {
        target: root.Window.window
        function onActiveFocusItemChanged() {
            const window = root.Window.window
            const focused = window.activeFocusItem
            if (focused === window.contentItem) {
                if (root.lastFocused && root.lastFocused.visible && root.lastFocused.enabled)
                    root.lastFocused.forceActiveFocus(Qt.PopupFocusReason)
                else
                    body.forceActiveFocus()
            } else if (focused && root.encloses(focused)) {
                root.lastFocused = focused
            }
        }
    }

    OnDemandDialog { file: "AboutDialog.qml"; model: root.home.about; open: root.home.about.open }
    OnDemandDialog { file: "UpdateDialog.qml"; model: root.home.updateDialog; open: root.home.updateDialog.open }
    TransientMessage { model: root.home.message }
}
