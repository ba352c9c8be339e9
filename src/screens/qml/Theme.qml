pragma Singleton
import QtQuick
import OrvexProxy

// Every colour, size and radius of the window. Text colours are chosen for
// at least 4.5:1 against the surface they sit on.
QtObject {
    // palette
    readonly property color brand: "#C51E39"
    readonly property color secondary: "#15803D"
    readonly property color error: "#B91C1C"
    readonly property color slate: "#334155"
    readonly property color background: "#F5F5F7"
    readonly property color surface: "#FFFFFF"
    readonly property color border: "#D1D5DB"
    readonly property color text: "#1F2937"
    readonly property color mutedText: "#4B5563"
    readonly property color textOnBrand: "#FFFFFF"
    readonly property color disabled: "#E5E7EB"
    readonly property color disabledText: "#4B5563"

    // semantic tints
    readonly property color neutralTint: "#F3F4F6"
    readonly property color successTint: "#DCFCE7"
    readonly property color successText: "#166534"
    readonly property color warningTint: "#FEF3C7"
    readonly property color warningBorder: "#B45309"
    readonly property color warningText: "#92400E"
    readonly property color cautionTint: "#FEF9C3"
    readonly property color cautionIcon: "#A16207"
    readonly property color alertTint: "#FDECEF"
    readonly property color availableDot: "#0D9488"

    // colours of a state's tone (HeaderModel.Tone)
    function toneFill(tone) {
        switch (tone) {
        case HeaderModel.TonePlain: return surface
        case HeaderModel.ToneWarning: return warningTint
        case HeaderModel.ToneSuccess: return successTint
        default: return neutralTint
        }
    }
    function toneBorder(tone) {
        return tone === HeaderModel.ToneWarning ? warningBorder : border
    }
    function toneText(tone) {
        return tone === HeaderModel.ToneWarning ? warningText : tone === HeaderModel.ToneSuccess ? successText : mutedText
    }
    function toneMarker(tone) {
        return tone === HeaderModel.ToneWarning ? warningBorder : tone === HeaderModel.ToneSuccess ? successText : availableDot
    }

    // spacing steps
    readonly property int spaceXs: 4
    readonly property int spaceS: 8
    readonly property int spaceM: 12
    readonly property int spaceL: 16
    readonly property int spaceXl: 24

    // radii and lines
    readonly property int radiusS: 6
    readonly property int radiusM: 12
    readonly property int radiusPill: 999
    readonly property int borderWidth: 1
    readonly property int focusRingWidth: 2

    // layout
    readonly property int bodyMaxWidth: 384
    readonly property int headerHeight: 56
    readonly property int iconSize: 32
    readonly property int iconTile: 48
    readonly property int flagWidth: 48
    readonly property int flagHeight: 32
    readonly property int flagRadius: 4
    readonly property int detailLabelWidth: 80

    // type scale, relative to the system font so texts follow its scaling
    readonly property string fontFamily: "Quicksand"
    readonly property FontMetrics applicationFont: FontMetrics {}
    readonly property real baseSize: applicationFont.font.pointSize > 0 ? applicationFont.font.pointSize : 10
    readonly property real smallSize: baseSize * 0.9
    readonly property real bodySize: baseSize
    readonly property real titleSize: baseSize * 1.3
    readonly property real headlineSize: baseSize * 1.6
}
