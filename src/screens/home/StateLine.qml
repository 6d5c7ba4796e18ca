import QtQuick
import QtQuick.Controls
import Qarn

// The connection state in words (with the connected time) and, while connected, the live rates.
Column {
    id: line
    property HomeController home
    readonly property bool connected: home.phase === HomeController.Connected
    spacing: 10

    Label {
        objectName: "stateText"
        anchors.horizontalCenter: parent.horizontalCenter
        text: line.home.stateText
        horizontalAlignment: Text.AlignHCenter
        font.pixelSize: 16
        font.bold: true
        color: line.connected ? "#07705F" : "#5A6B7C"
    }
    Row {
        objectName: "speedPills"
        anchors.horizontalCenter: parent.horizontalCenter
        spacing: 10
        visible: line.connected
        SpeedPill {
            objectName: "downPill"
            icon: "arrow_downward"
            color: "#0BA88F"
            text: line.home.downSpeed
        }
        SpeedPill {
            objectName: "upPill"
            icon: "arrow_upward"
            color: "#FF6A4D"
            text: line.home.upSpeed
        }
    }
}
