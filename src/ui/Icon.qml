import QtQuick
import Qarn

// A Material icon by its name ("wifi_off", "refresh" …), filled or in its outlined form.
Text {
    property string name
    property real size: 24
    property bool outlined: false
    text: name
    font.family: outlined ? Theme.iconOutlineFamily : Theme.iconFamily
    font.pixelSize: size
    color: Theme.ink
    horizontalAlignment: Text.AlignHCenter
    verticalAlignment: Text.AlignVCenter
    width: size
    height: size
    // A glyph of the icon font: its text is the icon's name, not words for a screen reader.
    Accessible.ignored: true
}
