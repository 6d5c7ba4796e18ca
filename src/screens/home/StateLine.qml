import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Qarn

// The connection state in words (with the connected time) and, while connected, the live rates.
// After a drop held by the kill switch: the notice in red and a way to lift the block. On a
// network that wants its sign-in page first: the notice in amber and the same way out. Unstable
// and no signal are amber too, never the red of an alarm.
Column {
    id: line
    property HomeController home
    readonly property bool connected: home.phase === HomeController.Connected
    readonly property bool notice: home.dropped || home.signInNeeded
    spacing: 10

    Label {
        objectName: "stateText"
        anchors.horizontalCenter: parent.horizontalCenter
        // The drop notice is a sentence: it wraps within the page instead of widening it.
        width: line.notice ? Math.min(implicitWidth, 320) : implicitWidth
        text: line.home.stateText
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
        font.pixelSize: 16
        font.bold: true
        color: line.home.dropped ? Theme.error
             : line.home.signInNeeded || line.home.healthText !== "" ? "#9A6200"
             : line.connected ? "#07705F" : "#5A6B7C"
    }
    Button {
        objectName: "dropDisconnect"
        anchors.horizontalCenter: parent.horizontalCenter
        visible: line.notice
        flat: true
        text: Tr.t("disconnect")
        font.pixelSize: 14
        font.weight: Font.DemiBold
        Material.foreground: line.home.dropped ? Theme.error : "#9A6200"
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
