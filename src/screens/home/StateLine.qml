import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Qarn

// The connection state in words (with the connected time) and, while connected, the live rates.
// After a drop held by the kill switch: the notice in red and a way to lift the block.
Column {
    id: line
    property HomeController home
    readonly property bool connected: home.phase === HomeController.Connected
    spacing: 10

    Label {
        objectName: "stateText"
        anchors.horizontalCenter: parent.horizontalCenter
        // The drop notice is a sentence: it wraps within the page instead of widening it.
        width: line.home.dropped ? Math.min(implicitWidth, 320) : implicitWidth
        text: line.home.stateText
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
        font.pixelSize: 16
        font.bold: true
        color: line.home.dropped ? Theme.error : line.connected ? "#07705F" : "#5A6B7C"
    }
    Button {
        objectName: "dropDisconnect"
        anchors.horizontalCenter: parent.horizontalCenter
        visible: line.home.dropped
        flat: true
        text: Tr.t("disconnect")
        font.pixelSize: 14
        font.weight: Font.DemiBold
        Material.foreground: Theme.error
        onClicked: line.home.disconnect()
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
