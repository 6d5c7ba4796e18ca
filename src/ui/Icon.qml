import QtQuick
import Qarn

// A Material icon by its name ("wifi_off", "refresh" …).
Text {
    property string name
    property real size: 24
    text: name
    font.family: Theme.iconFamily
    font.pixelSize: size
    color: Theme.ink
    horizontalAlignment: Text.AlignHCenter
    verticalAlignment: Text.AlignVCenter
    width: size
    height: size
}
