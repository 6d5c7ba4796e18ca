import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Qarn

// The user's invite code, how many friends joined with it, and two ways to pass it on.
QScaffold {
    id: page
    objectName: "inviteScreen"
    title: Tr.t("invite_title")
    animate: true

    InviteController { id: invite }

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
            y: 16
            width: flick.width - 40
            spacing: 18

            IconCube {
                Layout.alignment: Qt.AlignHCenter
                size: 72
                icon: "card_giftcard"
                background: "#D9F7EC"
                iconColor: Theme.darkTeal
            }
            Label {
                Layout.fillWidth: true
                text: Tr.t("invite_body")
                color: Theme.muted
                font.pixelSize: 15
                wrapMode: Text.Wrap
                horizontalAlignment: Text.AlignHCenter
            }
            Card3D {
                objectName: "codeCard"
                Layout.fillWidth: true
                highlighted: true
                padding: 20
                implicitHeight: codeColumn.implicitHeight + 2 * padding
                ColumnLayout {
                    id: codeColumn
                    width: parent.width
                    spacing: 6
                    Label {
                        Layout.fillWidth: true
                        text: Tr.t("your_invite_code")
                        color: Theme.muted
                        font.pixelSize: 14
                        horizontalAlignment: Text.AlignHCenter
                    }
                    TextEdit {
                        objectName: "inviteCode"
                        Layout.fillWidth: true
                        Accessible.role: Accessible.StaticText
                        Accessible.name: Tr.t("your_invite_code") + ": " + text
                        // The code reads left to right in every language.
                        LayoutMirroring.enabled: false
                        text: invite.code
                        readOnly: true
                        selectByMouse: true
                        font.family: Theme.headlineFamily
                        font.pixelSize: 34
                        font.weight: Font.ExtraBold
                        font.letterSpacing: 4
                        color: Theme.ink
                        selectionColor: Qt.rgba(0.043, 0.659, 0.561, 0.3)
                        selectedTextColor: Theme.ink
                        horizontalAlignment: TextEdit.AlignHCenter
                        wrapMode: TextEdit.Wrap
                    }
                    Label {
                        objectName: "inviteCount"
                        Layout.fillWidth: true
                        text: Tr.t("invite_count", {n: invite.count})
                        color: Theme.muted
                        font.pixelSize: 14
                        horizontalAlignment: Text.AlignHCenter
                    }
                }
            }
            RowLayout {
                Layout.fillWidth: true
                spacing: 12
                OutlinedButton {
                    objectName: "copyButton"
                    Layout.fillWidth: true
                    Layout.preferredWidth: 1
                    label: Tr.t("copy")
                    iconName: "content_copy"
                    onClicked: invite.copy()
                }
                FilledButton {
                    objectName: "shareButton"
                    Layout.fillWidth: true
                    Layout.preferredWidth: 1
                    label: Tr.t("share")
                    iconName: "share"
                    onClicked: invite.share()
                }
            }
        }
    }
}
