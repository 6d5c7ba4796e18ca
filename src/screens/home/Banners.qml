import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Qarn

// The optional update notice and at most one announcement, each followed by a gap of 10.
ColumnLayout {
    id: banners
    property HomeAccount account
    readonly property var announcement: account.announcement
    readonly property bool plain: announcement.plain === true
    spacing: 10

    Card3D {
        objectName: "updateBanner"
        Layout.fillWidth: true
        visible: banners.account.update.text !== undefined
        fillColor: "#E3EEFB"
        padding: 14
        actsAsButton: true
        Accessible.name: banners.account.update.text || ""
        onTapped: banners.account.openUpdate()
        RowLayout {
            width: parent.width
            spacing: 10
            Icon { name: "system_update"; size: 22; color: Theme.ink }
            Label {
                objectName: "updateText"
                text: banners.account.update.text || ""
                textFormat: Text.PlainText
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignLeft
                wrapMode: Text.Wrap
                color: Theme.ink
            }
            Icon { name: LayoutMirroring.enabled ? "chevron_left" : "chevron_right"; size: 22; color: Theme.ink }
        }
    }

    Card3D {
        objectName: "announcementBanner"
        Layout.fillWidth: true
        visible: banners.announcement.title !== undefined
        fillColor: banners.plain ? "#D9F5EE" : "#FFF1CC"
        padding: 12
        actsAsButton: true
        Accessible.name: banners.announcement.title || ""
        onTapped: dialog.openWith(banners.announcement.title, banners.announcement.body,
                                   banners.announcement.showBody)
        RowLayout {
            width: parent.width
            spacing: 10
            Icon {
                name: banners.plain ? "info_outline" : "campaign"
                size: 20
                color: banners.plain ? "#07705F" : "#9A6A00"
            }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 2
                Label {
                    objectName: "announcementTitle"
                    text: banners.announcement.title || ""
                    textFormat: Text.PlainText
                    font.bold: true
                    elide: Text.ElideRight
                    maximumLineCount: 1
                    Layout.fillWidth: true
                    horizontalAlignment: Text.AlignLeft
                    color: Theme.ink
                }
                Label {
                    objectName: "announcementBody"
                    text: banners.announcement.body || ""
                    textFormat: Text.PlainText
                    visible: banners.announcement.showBody === true
                    font.pixelSize: 13
                    wrapMode: Text.Wrap
                    maximumLineCount: 2
                    elide: Text.ElideRight
                    Layout.fillWidth: true
                    horizontalAlignment: Text.AlignLeft
                    color: Theme.ink
                }
            }
            ToolButton {
                objectName: "announcementClose"
                implicitWidth: 32
                implicitHeight: 32
                padding: 0
                Accessible.name: Tr.t("close")
                contentItem: Icon { name: "close"; size: 18; color: Theme.ink }
                onClicked: banners.account.dismissAnnouncement()
            }
        }
    }

    AnnouncementDialog {
        id: dialog
    }
}
