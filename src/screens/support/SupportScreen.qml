import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Qarn

// The support chat: the thread (staff on the start side, the user on the end side) above a
// field that grows to four lines and a round send button.
QScaffold {
    id: page
    objectName: "supportScreen"
    title: Tr.t("support_title")
    animate: false

    SupportController {
        id: support
        onScrollToEnd: Qt.callLater(page.toBottom)
        onSent: field.clear()
    }

    // Set while a scroll to the newest message runs and shortly after: bubbles get their final
    // height only once laid out, and the list must end on the true last line.
    property bool followEnd: false

    function toBottom() {
        if (!list.visible || list.count === 0)
            return
        list.forceLayout()
        followEnd = true
        scroll.to = Math.max(list.originY - list.topMargin,
                             list.originY + list.contentHeight + list.bottomMargin - list.height)
        scroll.restart()
    }

    // The true end: the last rows built and measured, then the list's bottom margin too.
    function snapToEnd() {
        list.positionViewAtEnd()
        list.contentY = Math.max(list.originY - list.topMargin,
                                 list.originY + list.contentHeight + list.bottomMargin - list.height)
    }

    NumberAnimation {
        id: scroll
        target: list
        property: "contentY"
        duration: 250
        easing.type: Easing.OutCubic
        // Rows further down are measured only once they are built; settle on the true end.
        onFinished: {
            page.snapToEnd()
            settling.restart()
        }
    }
    Timer {
        id: settling
        interval: 500
        onTriggered: page.followEnd = false
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        Item {
            Layout.fillWidth: true
            Layout.fillHeight: true

            BusyIndicator {
                objectName: "supportSpinner"
                anchors.centerIn: parent
                running: support.loading
                visible: support.loading
                Material.accent: Theme.brand
            }

            ColumnLayout {
                objectName: "supportEmpty"
                anchors.centerIn: parent
                width: parent.width - 64
                visible: !support.loading && list.count === 0
                spacing: 16
                IconCube {
                    Layout.alignment: Qt.AlignHCenter
                    size: 70
                    icon: "support_agent"
                    background: "#DCEBFF"
                    iconColor: Theme.pingBlue
                }
                Label {
                    Layout.fillWidth: true
                    text: Tr.t("support_empty")
                    color: Theme.muted
                    font.pixelSize: 15
                    wrapMode: Text.Wrap
                    horizontalAlignment: Text.AlignHCenter
                }
            }

            ListView {
                id: list
                objectName: "supportList"
                anchors.fill: parent
                anchors.leftMargin: 14
                anchors.rightMargin: 14
                visible: !support.loading && count > 0
                clip: true
                topMargin: 8
                bottomMargin: 8
                model: support.messages
                boundsBehavior: Flickable.StopAtBounds
                ScrollBar.vertical: ScrollBar {}
                delegate: Bubble {}
                onContentHeightChanged: if (page.followEnd && !scroll.running) Qt.callLater(page.snapToEnd)
                // The user's own scrolling ends the following at once.
                onMovementStarted: page.followEnd = false
            }
        }

        Rectangle {
            objectName: "supportInputBar"
            Layout.fillWidth: true
            implicitHeight: inputRow.implicitHeight + 20
            color: Qt.rgba(1, 1, 1, 0.75)

            RowLayout {
                id: inputRow
                anchors.fill: parent
                anchors.margins: 10
                spacing: 10

                ScrollView {
                    id: fieldScroll
                    objectName: "supportFieldBox"
                    Layout.fillWidth: true
                    Layout.alignment: Qt.AlignVCenter
                    // One to four visible lines; beyond four the field scrolls.
                    Layout.preferredHeight: Math.min(field.implicitHeight,
                                                     field.topPadding + field.bottomPadding + 4 * metrics.lineSpacing + 1)
                    background: Rectangle {
                        radius: 14
                        color: Qt.rgba(1, 1, 1, 0.92)
                        border.width: field.activeFocus ? 2 : 1
                        border.color: field.activeFocus ? Theme.brand : Theme.line
                    }
                    TextArea {
                        id: field
                        objectName: "supportField"
                        placeholderText: Tr.t("support_hint")
                        wrapMode: TextArea.Wrap
                        font.pixelSize: 15
                        color: Theme.ink
                        leftPadding: 14
                        rightPadding: 14
                        topPadding: 12
                        bottomPadding: 12
                        background: null
                        horizontalAlignment: Text.AlignLeft
                        onTextChanged: if (length > support.maxLength) remove(support.maxLength, length)
                        Accessible.name: Tr.t("support_hint")
                    }
                    FontMetrics {
                        id: metrics
                        font: field.font
                    }
                }

                RoundButton {
                    id: sendButton
                    objectName: "sendButton"
                    Layout.alignment: Qt.AlignBottom
                    implicitWidth: 50
                    implicitHeight: 50
                    enabled: !support.sending
                    onClicked: support.send(field.text)
                    Accessible.name: Tr.t("send")
                    FocusRing {
                        radius: width / 2
                    }
                    background: Rectangle {
                        radius: width / 2
                        color: sendButton.down ? Qt.darker(Theme.brand, 1.12) : Theme.brand
                    }
                    contentItem: Item {
                        BusyIndicator {
                            anchors.centerIn: parent
                            width: 24
                            height: 24
                            running: support.sending
                            visible: support.sending
                            Material.accent: "white"
                        }
                        Icon {
                            anchors.centerIn: parent
                            visible: !support.sending
                            name: "send"
                            size: 22
                            color: "white"
                            // The arrow points toward the end of the line.
                            transform: Scale {
                                origin.x: 11
                                xScale: sendButton.LayoutMirroring.enabled ? -1 : 1
                            }
                        }
                    }
                }
            }
        }
    }

    // One message: staff on the start side in white, the user's on the end side in brand green.
    component Bubble: Item {
        id: bubble
        required property string text
        required property bool fromAdmin
        required property string time
        readonly property real maxWidth: 0.78 * (page.Window.window ? page.Window.window.width : page.width)
        readonly property real innerMax: maxWidth - 28
        readonly property color textColor: fromAdmin ? Theme.ink : "white"

        width: ListView.view ? ListView.view.width : 0
        height: box.height + 10

        Text {
            id: measure
            visible: false
            text: bubble.text
            textFormat: Text.PlainText
            font.pixelSize: 15
        }

        RectGlow {
            anchors.fill: box
            anchors.topMargin: 3
            glowRadius: 6
            cornerRadius: 18 + glowRadius
            color: Qt.rgba(0.078, 0.157, 0.235, 0.10)
        }
        Rectangle {
            id: box
            objectName: bubble.fromAdmin ? "adminBubble" : "userBubble"
            y: 5
            anchors.left: bubble.fromAdmin ? parent.left : undefined
            anchors.right: bubble.fromAdmin ? undefined : parent.right
            width: Math.min(bubble.maxWidth, Math.max(Math.ceil(measure.implicitWidth) + 2, staff.visible ? staff.implicitWidth : 0, stamp.implicitWidth) + 28)
            height: content.implicitHeight + 20
            radius: 18
            color: bubble.fromAdmin ? "white" : Theme.brand

            ColumnLayout {
                id: content
                x: 14
                y: 10
                width: box.width - 28
                spacing: 3
                Label {
                    id: staff
                    visible: bubble.fromAdmin
                    text: Tr.t("support_team")
                    font.pixelSize: 12
                    font.weight: Font.Bold
                    color: Theme.darkTeal
                    Layout.fillWidth: true
                    horizontalAlignment: Text.AlignLeft
                }
                TextEdit {
                    objectName: "bubbleText"
                    Layout.fillWidth: true
                    text: bubble.text
                    readOnly: true
                    selectByMouse: true
                    wrapMode: TextEdit.Wrap
                    font.pixelSize: 15
                    color: bubble.textColor
                    selectionColor: bubble.fromAdmin ? Qt.rgba(0.043, 0.659, 0.561, 0.3) : Qt.rgba(1, 1, 1, 0.35)
                    selectedTextColor: bubble.textColor
                }
                Label {
                    id: stamp
                    text: bubble.time
                    font.pixelSize: 11
                    color: bubble.fromAdmin ? Theme.muted : Qt.rgba(1, 1, 1, 0.8)
                    Layout.fillWidth: true
                    horizontalAlignment: Text.AlignLeft
                }
            }
        }
    }
}
