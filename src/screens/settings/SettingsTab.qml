import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Qarn

// The settings tab: language, auto-connect, the VPN mode and kill switch, the website links,
// sign-out and the version.
Item {
    id: tab
    objectName: "settingsTab"

    SettingsController {
        id: settings
        onConfirmationChanged: if (confirmingLogout) logoutDialog.open()
    }

    // A link row: icon, label and a small external-link mark at the end.
    component LinkRow: Card3D {
        id: link
        property string icon
        property string label
        property string mark: "open_in_new"
        Layout.fillWidth: true
        padding: 14
        implicitHeight: linkRow.implicitHeight + 2 * padding
        actsAsButton: true
        Accessible.role: Accessible.Link
        Accessible.name: label
        RowLayout {
            id: linkRow
            width: parent.width
            spacing: 12
            Icon {
                name: link.icon
                color: Theme.darkTeal
                size: 24
            }
            Label {
                Layout.fillWidth: true
                text: link.label
                font.pixelSize: 15
                font.weight: Font.DemiBold
                color: Theme.ink
                horizontalAlignment: Text.AlignLeft
                elide: Text.ElideRight
            }
            Icon {
                // A chevron points toward the end of the line.
                name: link.mark === "chevron_right" && link.LayoutMirroring.enabled
                      ? "chevron_left" : link.mark
                color: Theme.muted
                size: 18
            }
        }
    }

    // One segment of the mode choice: half the row, filled dark while chosen.
    component ModeChip: Rectangle {
        id: chip
        property string label
        property bool current
        signal chosen()
        width: (parent.width - parent.spacing) / 2
        height: parent.height
        radius: height / 2
        color: current ? Theme.ink : "transparent"
        Behavior on color { ColorAnimation { duration: 200 } }
        Accessible.role: Accessible.RadioButton
        Accessible.name: label
        Accessible.checked: current
        Label {
            anchors.fill: parent
            anchors.leftMargin: 8
            anchors.rightMargin: 8
            text: chip.label
            font.pixelSize: 13
            font.bold: true
            color: chip.current ? "white" : Theme.muted
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
            elide: Text.ElideRight
            Behavior on color { ColorAnimation { duration: 200 } }
        }
        TapHandler {
            onTapped: chip.chosen()
        }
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
            y: 20
            width: flick.width - 40
            spacing: 12

            Headline {
                Layout.fillWidth: true
                size: 26
                text: Tr.t("tab_settings")
                horizontalAlignment: Text.AlignLeft
            }

            Card3D {
                objectName: "languageCard"
                Layout.fillWidth: true
                implicitHeight: languageRow.implicitHeight + 2 * padding
                RowLayout {
                    id: languageRow
                    width: parent.width
                    spacing: 14
                    IconCube {
                        size: 46
                        icon: "translate"
                        background: "#D9F7EC"
                        iconColor: Theme.darkTeal
                    }
                    Label {
                        Layout.fillWidth: true
                        text: Tr.t("language")
                        font.pixelSize: 16
                        font.weight: Font.Bold
                        color: Theme.ink
                        horizontalAlignment: Text.AlignLeft
                        elide: Text.ElideRight
                    }
                    LanguageChips {}
                }
            }

            Card3D {
                objectName: "autoConnectCard"
                Layout.fillWidth: true
                implicitHeight: autoRow.implicitHeight + 2 * padding
                RowLayout {
                    id: autoRow
                    width: parent.width
                    spacing: 14
                    IconCube {
                        size: 46
                        icon: "bolt"
                        background: "#FFB020"
                        iconColor: "white"
                    }
                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 2
                        Label {
                            Layout.fillWidth: true
                            text: Tr.t("auto_connect")
                            font.pixelSize: 16
                            font.weight: Font.Bold
                            color: Theme.ink
                            horizontalAlignment: Text.AlignLeft
                        }
                        Label {
                            Layout.fillWidth: true
                            // Wrapped text must not size its own row: that loops the layout.
                            Layout.preferredWidth: 1
                            text: Tr.t("auto_connect_sub")
                            font.pixelSize: 13
                            color: Theme.muted
                            horizontalAlignment: Text.AlignLeft
                            wrapMode: Text.Wrap
                        }
                    }
                    Switch {
                        id: autoSwitch
                        objectName: "autoConnectSwitch"
                        Accessible.name: Tr.t("auto_connect")
                        Accessible.description: Tr.t("auto_connect_sub")
                        checked: settings.autoConnect
                        Material.accent: Theme.brand
                        onToggled: {
                            settings.autoConnect = checked
                            // The switch shows the controller's value, not its own.
                            checked = Qt.binding(() => settings.autoConnect)
                        }
                    }
                }
            }

            Card3D {
                objectName: "tunnelModeCard"
                visible: settings.modeChoice
                Layout.fillWidth: true
                implicitHeight: modeColumn.implicitHeight + 2 * padding
                ColumnLayout {
                    id: modeColumn
                    width: parent.width
                    spacing: 12
                    RowLayout {
                        Layout.fillWidth: true
                        spacing: 14
                        IconCube {
                            size: 46
                            icon: "vpn_lock"
                            background: "#D9F7EC"
                            iconColor: Theme.darkTeal
                        }
                        ColumnLayout {
                            Layout.fillWidth: true
                            spacing: 2
                            Label {
                                Layout.fillWidth: true
                                text: Tr.t("tunnel_mode")
                                font.pixelSize: 16
                                font.weight: Font.Bold
                                color: Theme.ink
                                horizontalAlignment: Text.AlignLeft
                            }
                            Label {
                                objectName: "modeHint"
                                Layout.fillWidth: true
                                Layout.preferredWidth: 1
                                text: settings.modeHint
                                font.pixelSize: 13
                                color: Theme.muted
                                horizontalAlignment: Text.AlignLeft
                                wrapMode: Text.Wrap
                            }
                        }
                    }
                    // Two segments in the frame of the language chips; the chosen one is filled.
                    Rectangle {
                        Layout.fillWidth: true
                        implicitHeight: 40
                        radius: height / 2
                        color: Qt.rgba(1, 1, 1, 0.7)
                        border.width: 1
                        border.color: Qt.rgba(0.078, 0.157, 0.235, 0.08)
                        Row {
                            anchors.fill: parent
                            anchors.margins: 4
                            spacing: 2
                            ModeChip {
                                objectName: "modeChip_wholeDevice"
                                label: Tr.t("mode_whole_device")
                                current: settings.wholeDevice
                                onChosen: settings.wholeDevice = true
                            }
                            ModeChip {
                                objectName: "modeChip_systemProxy"
                                label: Tr.t("mode_system_proxy")
                                current: !settings.wholeDevice
                                onChosen: settings.wholeDevice = false
                            }
                        }
                    }
                }
            }

            Card3D {
                objectName: "killSwitchCard"
                visible: settings.modeChoice
                Layout.fillWidth: true
                implicitHeight: killRow.implicitHeight + 2 * padding
                RowLayout {
                    id: killRow
                    width: parent.width
                    spacing: 14
                    IconCube {
                        size: 46
                        icon: "block"
                        background: Theme.error
                        iconColor: "white"
                    }
                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 2
                        Label {
                            Layout.fillWidth: true
                            Layout.preferredWidth: 1
                            text: Tr.t("kill_switch")
                            font.pixelSize: 16
                            font.weight: Font.Bold
                            color: Theme.ink
                            horizontalAlignment: Text.AlignLeft
                            wrapMode: Text.Wrap
                        }
                        Label {
                            Layout.fillWidth: true
                            Layout.preferredWidth: 1
                            text: Tr.t("kill_switch_sub")
                            font.pixelSize: 13
                            color: Theme.muted
                            horizontalAlignment: Text.AlignLeft
                            wrapMode: Text.Wrap
                        }
                    }
                    Switch {
                        objectName: "killSwitchSwitch"
                        checked: settings.killSwitch
                        Material.accent: Theme.brand
                        Accessible.name: Tr.t("kill_switch")
                        onToggled: {
                            settings.killSwitch = checked
                            checked = Qt.binding(() => settings.killSwitch)
                        }
                    }
                }
            }

            // Applications and destinations around the tunnel: a page of its own.
            LinkRow {
                objectName: "routingEntry"
                visible: settings.modeChoice
                icon: "alt_route"
                label: Tr.t("routing_title")
                mark: "chevron_right"
                Accessible.role: Accessible.Button
                Accessible.description: Tr.t("routing_entry_sub")
                onTapped: Window.window.navigator.push(routingPage)
            }
            Component { id: routingPage; RoutingScreen {} }

            SectionTitle {
                Layout.fillWidth: true
                Layout.topMargin: 4
                text: Tr.t("about")
            }

            ColumnLayout {
                Layout.fillWidth: true
                spacing: 10
                LinkRow {
                    objectName: "websiteLink"
                    icon: "public"
                    label: Tr.t("website")
                    onTapped: settings.open(SettingsController.Website)
                }
                LinkRow {
                    objectName: "privacyLink"
                    icon: "privacy_tip"
                    label: Tr.t("privacy")
                    onTapped: settings.open(SettingsController.Privacy)
                }
                LinkRow {
                    objectName: "termsLink"
                    icon: "description"
                    label: Tr.t("terms")
                    onTapped: settings.open(SettingsController.Terms)
                }
            }

            Button {
                id: logoutButton
                objectName: "logoutButton"
                Layout.fillWidth: true
                Layout.topMargin: 10
                implicitHeight: 50
                text: Tr.t("logout")
                font.pixelSize: 15
                font.weight: Font.DemiBold
                onClicked: settings.askLogout()
                FocusRing {
                    radius: 16 + gap
                }
                contentItem: Item {
                    implicitHeight: 24
                    implicitWidth: logoutRow.implicitWidth
                    Row {
                        id: logoutRow
                        anchors.centerIn: parent
                        spacing: 8
                        Icon {
                            name: "logout"
                            size: 20
                            color: Theme.error
                            anchors.verticalCenter: parent.verticalCenter
                        }
                        Label {
                            text: logoutButton.text
                            font: logoutButton.font
                            color: Theme.error
                            anchors.verticalCenter: parent.verticalCenter
                        }
                    }
                }
                background: Rectangle {
                    radius: 16
                    color: logoutButton.down ? Qt.rgba(0.84, 0.27, 0.27, 0.08) : "transparent"
                    border.width: 1.5
                    border.color: Theme.error
                }
            }

            Label {
                objectName: "versionLine"
                Layout.fillWidth: true
                Layout.topMargin: 6
                text: settings.versionLine
                font.pixelSize: 12
                color: Theme.muted
                horizontalAlignment: Text.AlignHCenter
            }
        }
    }

    ConfirmDialog {
        id: logoutDialog
        objectName: "logoutDialog"
        title: Tr.t("logout_q")
        confirmLabel: Tr.t("logout")
        onAnswered: (confirmed) => settings.answerLogout(confirmed)
    }
}
