import QtQuick
import QtQuick.Layouts
import OrvexProxy

// Pick a location, connect and disconnect, see the network in use.
ScrollingView {
    id: view
    required property ReadyModel model
    // The view's title inside takes the focus.
    focus: true
    Accessible.name: "Connection"

    ColumnLayout {
        width: view.availableWidth
        spacing: Theme.spaceM

        InlineAlert {
            objectName: "error-alert"
            Layout.fillWidth: true
            visible: view.model.alertShown
            text: view.model.alertText
            onDismissed: view.model.clearError()
        }
        ConnectionCard { Layout.fillWidth: true; model: view.model }
        ProxyByHandCard {
            objectName: "proxy-by-hand"
            Layout.fillWidth: true
            visible: view.model.proxyByHandShown
            model: view.model
        }
        NetworkCard { Layout.fillWidth: true; model: view.model }
    }
}
