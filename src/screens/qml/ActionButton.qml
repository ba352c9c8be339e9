import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Controls.impl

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
    readonly property color labelColor: !enabled ? Theme.disabledText
                                      : variant === ActionButton.Variant.Filled ? Theme.textOnBrand : toneColor
    activeFocusOnTab: true
    Accessible.name: text
    // Qt 6.4 tells a screen reader nothing of a disabled item; grey alone would.
    Accessible.description: enabled ? "" : "Unavailable"
    Accessible.onPressAction: activate()
    Keys.onReturnPressed: activate()
    Keys.onEnterPressed: activate()

    // What a click does, for Return and a screen reader's press.
    function activate() {
        if (!enabled)
            return
        if (checkable)
            toggle()
        clicked()
    }

    contentItem: IconLabel {
        spacing: button.spacing
        mirrored: button.mirrored
        display: button.display
        icon: button.icon
        text: button.text
        font: button.font
        color: button.labelColor
    }

    FocusRing {
        shown: button.activeFocus
        topInset: button.topInset
        bottomInset: button.bottomInset
        leftInset: button.leftInset
        rightInset: button.rightInset
    }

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
