import QtQuick
import QtQuick.Controls
import Qarn

// The round connect button: slate when idle, amber while busy, teal when connected, with a
// moving dot network inside while connected. Connected but not carrying well, it turns a dimmer
// amber and names the trouble under its label; the dots rest while there is no signal.
Item {
    id: button
    objectName: "connectButton"
    property int phase: HomeController.Idle
    property string label
    // The state line under the button, which a screen reader gives with the button's name.
    property string stateText
    // "Unstable connection", "No signal", "Reconnecting…" while connected; empty when all is well.
    property string healthText
    // No signal or reconnecting: a darker amber than a merely unstable tunnel.
    property bool signalLost: false
    signal tapped()

    readonly property bool connected: phase === HomeController.Connected
    readonly property bool busy: phase === HomeController.Busy
    readonly property bool troubled: connected && healthText !== ""
    readonly property color lightColor: troubled ? (signalLost ? "#E8B04A" : "#7FCB8E")
                                                 : connected ? "#22C3A6"
                                                 : busy ? "#FFD36B" : "#3A5068"
    readonly property color darkColor: troubled ? (signalLost ? "#8A5A00" : "#B07A00")
                                                : connected ? "#07705F"
                                                : busy ? "#E59A00" : "#14283C"
    property color shownLight: lightColor
    property color shownDark: darkColor
    Behavior on shownLight { ColorAnimation { duration: 350 } }
    Behavior on shownDark { ColorAnimation { duration: 350 } }

    implicitWidth: 224
    implicitHeight: 224

    // Named by what a press does; the name and the state follow each change, so a screen reader
    // on the focused button hears "Connecting…", then "Disconnect" with the new state.
    activeFocusOnTab: true
    Accessible.role: Accessible.Button
    Accessible.name: label
    Accessible.description: stateText
    Accessible.focusable: true
    Accessible.onPressAction: button.tapped()

    ArcSpinner {
        objectName: "busyRing"
        anchors.centerIn: parent
        width: 220
        height: 220
        strokeWidth: 3
        color: "#E59A00"
        visible: button.busy
    }

    // Two shadows: the state colour, deep and soft; a close black one.
    SoftShadow {
        anchors.horizontalCenter: circle.horizontalCenter
        anchors.verticalCenter: circle.verticalCenter
        anchors.verticalCenterOffset: 22
        diameter: 200 - 12
        blur: 40
        color: Qt.rgba(button.shownDark.r, button.shownDark.g, button.shownDark.b, 0.45)
    }
    SoftShadow {
        anchors.horizontalCenter: circle.horizontalCenter
        anchors.verticalCenter: circle.verticalCenter
        anchors.verticalCenterOffset: 8
        diameter: 200
        blur: 8
        color: Qt.rgba(0, 0, 0, 0.12)
    }

    Rectangle {
        id: circle
        objectName: "connectCircle"
        anchors.centerIn: parent
        width: 200
        height: 200
        radius: 100
        // A circle turned by -45° keeps its shape; its vertical gradient then runs from the
        // top-left to the bottom-right.
        rotation: -45
        gradient: Gradient {
            GradientStop { position: 0; color: button.shownLight }
            GradientStop { position: 1; color: button.shownDark }
        }
    }

    ButtonNetworkItem {
        id: network
        objectName: "buttonNetwork"
        anchors.centerIn: parent
        width: 200
        height: 200
        running: button.connected && !button.troubled
        visible: button.connected
    }

    Rectangle {
        anchors.centerIn: parent
        width: 200
        height: 200
        radius: 100
        color: "transparent"
        border.width: 6
        border.color: "white"
    }

    Column {
        anchors.centerIn: parent
        spacing: 6
        Item {
            anchors.horizontalCenter: parent.horizontalCenter
            width: 64
            height: 64
            ArcSpinner {
                anchors.centerIn: parent
                width: 54
                height: 54
                strokeWidth: 4
                color: "white"
                visible: button.busy
            }
            Icon {
                anchors.centerIn: parent
                name: "power_settings_new"
                size: 64
                color: button.connected ? "white" : "#FFC23D"
                visible: !button.busy
            }
        }
        Label {
            objectName: "connectLabel"
            anchors.horizontalCenter: parent.horizontalCenter
            text: button.label
            color: "white"
            font.pixelSize: 16
            font.bold: true
            Accessible.ignored: true
        }
        Label {
            objectName: "healthLabel"
            anchors.horizontalCenter: parent.horizontalCenter
            visible: button.troubled
            text: button.healthText
            color: "white"
            font.pixelSize: 13
            Accessible.ignored: true
        }
    }

    Item {
        anchors.centerIn: parent
        width: 200
        height: 200
        FocusRing {
            shown: button.activeFocus
            gap: 5
            radius: width / 2
        }
    }

    MouseArea {
        anchors.centerIn: parent
        width: 200
        height: 200
        cursorShape: Qt.PointingHandCursor
        onClicked: (mouse) => {
            const dx = mouse.x - width / 2, dy = mouse.y - height / 2
            if (dx * dx + dy * dy <= 100 * 100)
                button.tapped()
        }
    }
}
