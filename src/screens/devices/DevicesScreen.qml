import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Qarn

// The account's devices, one card each, with removal after a confirmation.
QScaffold {
    id: page
    objectName: "devicesScreen"
    title: Tr.t("devices_title")
    animate: true

    DevicesController {
        id: devices
        onConfirmationChanged: if (confirming) dialog.open()
    }

    Flickable {
        id: flick
        anchors.fill: parent
        contentWidth: width
        contentHeight: column.implicitHeight + 40
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar {}

        ColumnLayout {
            id: column
            x: 20
            y: 12
            width: flick.width - 40
            spacing: 12

            Label {
                objectName: "devicesBody"
                Layout.fillWidth: true
                Layout.bottomMargin: 6
                text: devices.body
                color: Theme.muted
                font.pixelSize: 14
                wrapMode: Text.Wrap
                horizontalAlignment: Text.AlignLeft
            }

            Repeater {
                model: devices.devices
                Card3D {
                    id: card
                    required property var modelData
                    required property int index
                    objectName: "device_" + index
                    Layout.fillWidth: true
                    highlighted: modelData.current
                    implicitHeight: row.implicitHeight + 2 * padding

                    RowLayout {
                        id: row
                        width: parent.width
                        spacing: 14
                        IconCube {
                            objectName: "deviceIcon"
                            size: 46
                            icon: card.modelData.icon
                            background: "#ECE6FF"
                            iconColor: "#6B4FD8"
                        }
                        ColumnLayout {
                            Layout.fillWidth: true
                            spacing: 2
                            Label {
                                objectName: "deviceName"
                                Layout.fillWidth: true
                                text: card.modelData.name
                                textFormat: Text.PlainText
                                font.pixelSize: 16
                                font.weight: Font.Bold
                                color: Theme.ink
                                elide: Text.ElideRight
                                horizontalAlignment: Text.AlignLeft
                            }
                            Label {
                                objectName: "deviceSubtitle"
                                Layout.fillWidth: true
                                text: card.modelData.subtitle
                                textFormat: Text.PlainText
                                font.pixelSize: 13
                                color: Theme.muted
                                horizontalAlignment: Text.AlignLeft
                            }
                        }
                        ToolButton {
                            objectName: "removeButton"
                            implicitWidth: 44
                            implicitHeight: 44
                            contentItem: Icon {
                                name: "logout"
                                color: Theme.error
                                size: 24
                            }
                            ToolTip.visible: hovered
                            ToolTip.text: Tr.t("remove")
                            Accessible.name: Tr.t("remove")
                            Accessible.description: card.modelData.name
                            onClicked: devices.askRemove(card.index)
                        }
                    }
                }
            }
        }
    }

    ConfirmDialog {
        id: dialog
        objectName: "removeDialog"
        title: devices.confirmTitle
        body: devices.confirmBody
        confirmLabel: Tr.t("remove")
        confirmColor: Theme.error
        onAnswered: (confirmed) => devices.answer(confirmed)
    }
}
