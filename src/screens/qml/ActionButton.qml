import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

// The window's buttons: filled, outlined or text; brand red or dark slate.
Button {
    id: button
    enum Variant { Filled, Outlined, Plain }
    enum Tone { Brand, Slate }

    property int variant: ActionButton.Variant.Filled
    property int tone: ActionButton.Tone.Brand
    readonly property color toneColor: tone === ActionButton.Tone.Slate ? Theme.slate : Theme.brand

    flat: variant !== ActionButton.Variant.Filled
    highlighted: variant === ActionButton.Variant.Filled
    font.pointSize: Theme.bodySize
    font.bold: true
    font.capitalization: Font.MixedCase
    Material.background: variant === ActionButton.Variant.Filled ? (enabled ? toneColor : Theme.disabled) : "transparent"
    Material.foreground: variant === ActionButton.Variant.Filled ? Theme.textOnBrand : (enabled ? toneColor : Theme.disabledText)
    activeFocusOnTab: true
    Accessible.name: text
    Keys.onReturnPressed: if (enabled) clicked()
    Keys.onEnterPressed: if (enabled) clicked()

    FocusRing { shown: button.visualFocus }

    Rectangle {
        visible: button.variant === ActionButton.Variant.Outlined
        anchors.fill: parent
        anchors.topMargin: button.topInset
        anchors.bottomMargin: button.bottomInset
        radius: Theme.radiusS
        color: "transparent"
        border.color: button.enabled ? button.toneColor : Theme.border
        border.width: Theme.borderWidth
        Accessible.ignored: true
    }
}
