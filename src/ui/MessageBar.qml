import QtQuick
import QtQuick.Controls
import Qarn

// Draws the messages of MessageHost: a floating bar above the bottom edge, red for failures and
// dark navy otherwise. A new message pushes the old one out at once. It floats above the bottom
// bar of the page on top (the shell's tab bar), never over it.
Item {
    id: bar
    // The page on top of the root navigator; a stage switch stands for its current screen.
    property Item page: null
    readonly property Item topScreen: page && page.currentItem !== undefined ? page.currentItem : page
    readonly property real clearance: topScreen && topScreen.footer && topScreen.footer.visible
                                      ? topScreen.footer.height : 0
    property int lastSerial: 0
    property string shownText
    property bool shownError: false
    property real offset: 0 // 0 hidden … 1 shown

    function sync() {
        if (MessageHost.shown && MessageHost.serial !== lastSerial) {
            lastSerial = MessageHost.serial
            swap.restart()
        } else if (!MessageHost.shown && offset > 0) {
            swap.stop()
            hide.restart()
        }
    }
    Connections {
        target: MessageHost
        function onChanged() { bar.sync() }
    }

    SequentialAnimation {
        id: swap
        NumberAnimation { target: bar; property: "offset"; to: 0; duration: bar.offset > 0 ? 120 : 0 }
        ScriptAction {
            script: {
                bar.shownText = MessageHost.text
                bar.shownError = MessageHost.error
            }
        }
        NumberAnimation { target: bar; property: "offset"; to: 1; duration: 220; easing.type: Easing.OutCubic }
    }
    NumberAnimation { id: hide; target: bar; property: "offset"; to: 0; duration: 200 }

    Binding {
        target: MessageHost
        property: "coveredHeight"
        value: box.visible ? bar.height - box.y + 8 : 0
    }

    Rectangle {
        id: box
        objectName: "messageBar"
        visible: bar.offset > 0
        opacity: bar.offset
        x: 16
        width: parent.width - 32
        height: label.implicitHeight + 28
        y: parent.height - bar.clearance - (height + 16) * bar.offset
        radius: 10
        color: bar.shownError ? Theme.error : Theme.ink
        // Shown as an alert with the message as its name: a screen reader reads each new message
        // as it appears (the bar is hidden between two messages).
        Accessible.role: Accessible.AlertMessage
        Accessible.name: bar.shownText
        Label {
            id: label
            objectName: "messageText"
            anchors.fill: parent
            anchors.leftMargin: 16
            anchors.rightMargin: 16
            verticalAlignment: Text.AlignVCenter
            horizontalAlignment: Text.AlignLeft
            wrapMode: Text.Wrap
            // Messages can carry what the service said: never read as markup.
            textFormat: Text.PlainText
            text: bar.shownText
            color: "white"
            font.pixelSize: 14
            Accessible.ignored: true
        }
    }
}
