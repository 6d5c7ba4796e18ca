import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Qarn

// The account tab: e-mail, plan card and the entries to invitations, support and devices.
Item {
    id: tab
    objectName: "accountTab"

    AccountController { id: account }

    // Each entry opens its page above the shell on the root navigator.
    function open(page) {
        Window.window.navigator.push(page)
    }
    Component { id: invitePage; InviteScreen {} }
    Component { id: supportPage; SupportScreen {} }
    Component { id: devicesPage; DevicesScreen {} }

    // One entry row: icon tile with an optional count badge, title over subtitle, chevron.
    // The rows are anchored rather than laid out: wrapped text whose height follows its width
    // sends a row layout into a polish loop when the language changes.
    component Tile: Card3D {
        id: tile
        property string icon
        property string title
        property string subtitle
        property int badge: 0
        property color iconBackground
        property color iconColor
        Layout.fillWidth: true
        implicitHeight: row.height + 2 * padding
        actsAsButton: true
        Accessible.name: title
        Accessible.description: badge > 0 ? subtitle + " · " + badge : subtitle

        Item {
            id: row
            width: parent.width
            height: Math.max(cube.height, texts.implicitHeight)
            IconCube {
                id: cube
                anchors.left: parent.left
                anchors.verticalCenter: parent.verticalCenter
                size: 46
                icon: tile.icon
                background: tile.iconBackground
                iconColor: tile.iconColor
                Rectangle {
                    objectName: "badge"
                    visible: tile.badge > 0
                    anchors.top: parent.top
                    anchors.right: parent.right
                    anchors.topMargin: -6
                    anchors.rightMargin: -6
                    height: 20
                    width: Math.max(20, badgeLabel.implicitWidth + 10)
                    radius: 10
                    color: Theme.error
                    border.color: "white"
                    border.width: 1.5
                    Label {
                        id: badgeLabel
                        Accessible.ignored: true
                        anchors.centerIn: parent
                        text: String(tile.badge)
                        color: "white"
                        font.pixelSize: 11
                        font.weight: Font.Bold
                    }
                }
            }
            Column {
                id: texts
                anchors.left: cube.right
                anchors.leftMargin: 14
                anchors.right: chevron.left
                anchors.rightMargin: 14
                anchors.verticalCenter: parent.verticalCenter
                spacing: 2
                Label {
                    width: parent.width
                    text: tile.title
                    font.pixelSize: 16
                    font.weight: Font.Bold
                    color: Theme.ink
                    horizontalAlignment: Text.AlignLeft
                    elide: Text.ElideRight
                }
                Label {
                    width: parent.width
                    text: tile.subtitle
                    textFormat: Text.PlainText
                    font.pixelSize: 13
                    color: Theme.muted
                    horizontalAlignment: Text.AlignLeft
                    wrapMode: Text.Wrap
                }
            }
            Icon {
                id: chevron
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                name: tile.LayoutMirroring.enabled ? "chevron_left" : "chevron_right"
                color: Theme.muted
                size: 24
            }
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
                text: Tr.t("tab_account")
                horizontalAlignment: Text.AlignLeft
            }
            Label {
                objectName: "accountEmail"
                Layout.fillWidth: true
                text: account.email
                textFormat: Text.PlainText
                color: Theme.muted
                font.pixelSize: 14
                // An address reads left to right in every language.
                LayoutMirroring.enabled: false
                horizontalAlignment: Text.AlignLeft
                elide: Text.ElideRight
            }

            Card3D {
                objectName: "planCard"
                Layout.fillWidth: true
                Layout.topMargin: 6
                Layout.bottomMargin: 6
                highlighted: true
                implicitHeight: planRow.height + 2 * padding
                Item {
                    id: planRow
                    width: parent.width
                    height: Math.max(planCube.height, planTexts.implicitHeight)
                    IconCube {
                        id: planCube
                        anchors.left: parent.left
                        anchors.top: parent.top
                        size: 46
                        icon: "workspace_premium"
                        background: "#FFB020"
                        iconColor: "white"
                    }
                    Column {
                        id: planTexts
                        anchors.left: planCube.right
                        anchors.leftMargin: 14
                        anchors.right: parent.right
                        spacing: 2
                        Label {
                            width: parent.width
                            text: Tr.t("your_plan")
                            color: Theme.muted
                            font.pixelSize: 13
                            horizontalAlignment: Text.AlignLeft
                        }
                        Headline {
                            objectName: "planName"
                            width: parent.width
                            size: 20
                            text: account.planName
                            horizontalAlignment: Text.AlignLeft
                        }
                        Label {
                            objectName: "planLine"
                            width: parent.width
                            text: account.planLine
                            textFormat: Text.PlainText
                            color: Theme.muted
                            font.pixelSize: 13
                            horizontalAlignment: Text.AlignLeft
                            wrapMode: Text.Wrap
                        }
                        Label {
                            objectName: "planUntil"
                            width: parent.width
                            visible: account.untilLine !== ""
                            text: account.untilLine
                            textFormat: Text.PlainText
                            color: Theme.muted
                            font.pixelSize: 13
                            horizontalAlignment: Text.AlignLeft
                        }
                    }
                }
            }

            Tile {
                objectName: "inviteTile"
                icon: "card_giftcard"
                title: Tr.t("invite_title")
                subtitle: account.inviteSubtitle
                iconBackground: "#D9F7EC"
                iconColor: Theme.darkTeal
                onTapped: tab.open(invitePage)
            }
            Tile {
                objectName: "supportTile"
                icon: "support_agent"
                title: Tr.t("support_title")
                subtitle: Tr.t("support_sub")
                badge: account.supportUnread
                iconBackground: "#DCEBFF"
                iconColor: Theme.pingBlue
                onTapped: tab.open(supportPage)
            }
            Tile {
                objectName: "devicesTile"
                icon: "devices"
                title: Tr.t("devices_title")
                subtitle: account.devicesSubtitle
                iconBackground: "#ECE6FF"
                iconColor: "#6B4FD8"
                onTapped: tab.open(devicesPage)
            }
        }
    }
}
