import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Qarn

// What goes around the VPN in whole-device mode: the routing choice, the installed apps with a
// check box each, and the destinations that always go directly.
QScaffold {
    id: page
    objectName: "routingScreen"
    title: Tr.t("routing_title")
    animate: true

    RoutingController { id: routing }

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

            Card3D {
                objectName: "routingModeCard"
                Layout.fillWidth: true
                implicitHeight: modeColumn.implicitHeight + 2 * padding
                ColumnLayout {
                    id: modeColumn
                    width: parent.width
                    spacing: 4
                    Repeater {
                        model: [
                            { key: "all", label: Tr.t("routing_all") },
                            { key: "only", label: Tr.t("routing_only") },
                            { key: "except", label: Tr.t("routing_except") }
                        ]
                        RadioButton {
                            required property var modelData
                            required property int index
                            objectName: "routingMode_" + modelData.key
                            Layout.fillWidth: true
                            text: modelData.label
                            checked: routing.mode === index
                            Material.accent: Theme.brand
                            onToggled: routing.mode = index
                        }
                    }
                    Label {
                        objectName: "routingHint"
                        Layout.fillWidth: true
                        Layout.preferredWidth: 1
                        text: routing.modeHint
                        font.pixelSize: 13
                        color: Theme.muted
                        wrapMode: Text.Wrap
                        horizontalAlignment: Text.AlignLeft
                    }
                }
            }

            SectionTitle {
                Layout.fillWidth: true
                Layout.topMargin: 4
                text: Tr.t("routing_apps")
            }

            TextField {
                id: search
                objectName: "appSearch"
                Layout.fillWidth: true
                placeholderText: Tr.t("routing_search")
                Accessible.name: Tr.t("routing_search")
                horizontalAlignment: Text.AlignLeft
                onTextChanged: routing.filter = text
            }

            Label {
                objectName: "noApps"
                visible: appList.count === 0
                Layout.fillWidth: true
                text: Tr.t("routing_no_apps")
                color: Theme.muted
                horizontalAlignment: Text.AlignLeft
            }

            Repeater {
                id: appList
                model: routing.apps
                RowLayout {
                    id: appRow
                    required property var modelData
                    Layout.fillWidth: true
                    spacing: 10
                    Image {
                        objectName: "appIcon"
                        Layout.preferredWidth: 28
                        Layout.preferredHeight: 28
                        source: appRow.modelData.icon
                        sourceSize: Qt.size(28, 28)
                        visible: source != ""
                        Accessible.ignored: true
                    }
                    Icon {
                        visible: appRow.modelData.icon === ""
                        name: "apps"
                        color: Theme.muted
                        size: 28
                    }
                    CheckBox {
                        objectName: "app_" + appRow.modelData.id
                        Layout.fillWidth: true
                        text: appRow.modelData.name
                        checked: appRow.modelData.checked
                        enabled: routing.mode !== 0
                        Material.accent: Theme.brand
                        Accessible.name: appRow.modelData.name
                        onToggled: routing.setChecked(appRow.modelData.id, checked)
                    }
                }
            }

            SectionTitle {
                Layout.fillWidth: true
                Layout.topMargin: 8
                text: Tr.t("bypass_title")
            }

            Label {
                Layout.fillWidth: true
                Layout.preferredWidth: 1
                text: Tr.t("bypass_sub")
                font.pixelSize: 13
                color: Theme.muted
                wrapMode: Text.Wrap
                horizontalAlignment: Text.AlignLeft
            }

            RowLayout {
                Layout.fillWidth: true
                spacing: 8
                TextField {
                    id: entry
                    objectName: "bypassField"
                    Layout.fillWidth: true
                    placeholderText: Tr.t("bypass_placeholder")
                    Accessible.name: Tr.t("bypass_placeholder")
                    Accessible.description: routing.entryError
                    horizontalAlignment: Text.AlignLeft
                    inputMethodHints: Qt.ImhNoAutoUppercase | Qt.ImhUrlCharactersOnly
                    onAccepted: add()
                    function add() {
                        if (routing.addDestination(text))
                            text = ""
                    }
                }
                Button {
                    objectName: "bypassAdd"
                    text: Tr.t("bypass_add")
                    enabled: entry.text.trim() !== ""
                    onClicked: entry.add()
                }
            }

            Label {
                objectName: "bypassError"
                visible: routing.entryError !== ""
                Layout.fillWidth: true
                Layout.preferredWidth: 1
                text: routing.entryError
                color: Theme.error
                wrapMode: Text.Wrap
                horizontalAlignment: Text.AlignLeft
                Accessible.role: Accessible.AlertMessage
            }

            Repeater {
                model: routing.destinations
                RowLayout {
                    id: destinationRow
                    required property string modelData
                    required property int index
                    Layout.fillWidth: true
                    Label {
                        objectName: "bypass_" + destinationRow.index
                        Layout.fillWidth: true
                        text: destinationRow.modelData
                        textFormat: Text.PlainText
                        color: Theme.ink
                        font.pixelSize: 15
                        horizontalAlignment: Text.AlignLeft
                    }
                    ToolButton {
                        objectName: "bypassRemove_" + destinationRow.index
                        implicitWidth: 44
                        implicitHeight: 44
                        focusPolicy: Qt.StrongFocus
                        contentItem: Icon {
                            name: "close"
                            color: Theme.error
                            size: 22
                        }
                        ToolTip.visible: hovered
                        ToolTip.text: Tr.t("remove")
                        Accessible.name: Tr.t("remove")
                        Accessible.description: destinationRow.modelData
                        onClicked: routing.removeDestination(destinationRow.index)
                    }
                }
            }
        }
    }
}
