import QtQuick
import QtQuick.Controls
import Qarn

// A coloured load dot and the server's load and ping in words.
Row {
    property alias text: label.text
    property alias dotColor: dot.color
    spacing: 6
    Rectangle {
        id: dot
        anchors.verticalCenter: parent.verticalCenter
        width: 9
        height: 9
        radius: 4.5
        visible: color.a > 0
    }
    Label {
        id: label
        objectName: "serverStatusText"
        textFormat: Text.PlainText
        anchors.verticalCenter: parent.verticalCenter
        font.pixelSize: 13
        color: "#5A6B7C"
    }
}
