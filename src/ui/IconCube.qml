import QtQuick
import Qarn

// A rounded icon tile: corners of 14, two soft ink shadows, the icon at half the tile's size.
Item {
    id: cube
    property string icon
    property color background: Theme.brand
    property color iconColor: "white"
    property real size: 72

    implicitWidth: size
    implicitHeight: size

    RectGlow {
        x: 4; y: 8 + 4; width: cube.size - 8; height: cube.size - 8
        glowRadius: 6
        spread: 0
        cornerRadius: 14 + glowRadius
        color: Qt.rgba(0.078, 0.157, 0.235, 0.18)
    }
    Rectangle {
        y: 4
        width: cube.size
        height: cube.size
        radius: 14
        color: Qt.rgba(0.078, 0.157, 0.235, 0.14)
    }
    Rectangle {
        width: cube.size
        height: cube.size
        radius: 14
        color: cube.background
        Icon {
            anchors.centerIn: parent
            name: cube.icon
            size: cube.size / 2
            color: cube.iconColor
        }
    }
}
