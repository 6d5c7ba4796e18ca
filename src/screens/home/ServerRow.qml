import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Qarn

// One row of the server chooser: a badge, a title with a status line, and a check mark (or a
// "coming soon" tag). A disabled row does not react.
ItemDelegate {
    id: row
    default property alias badge: badgeHolder.data
    property string title
    property int titleWeight: Font.Bold
    property string subtitle
    property color dotColor: "transparent"
    property bool comingSoon: false
    padding: 12
    leftPadding: 16
    rightPadding: 16
    // Every row is a Tab stop (a disabled one is passed over).
    focusPolicy: Qt.StrongFocus
    // Read as its title, its status line and whether it is the current choice.
    Accessible.name: title
    Accessible.description: comingSoon ? Tr.t("coming_soon") : subtitle
    Accessible.checkable: !comingSoon
    Accessible.checked: checked

    // Inside the row: the list clips what is outside it.
    FocusRing {
        gap: -2
        radius: 10
    }

    contentItem: RowLayout {
        spacing: 12
        Badge { id: badgeHolder }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2
            Label {
                text: row.title
                textFormat: Text.PlainText
                font.pixelSize: 15
                font.weight: row.titleWeight
                color: Theme.ink
                elide: Text.ElideRight
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignLeft
            }
            ServerStatus {
                visible: row.subtitle !== ""
                text: row.subtitle
                dotColor: row.dotColor
                Layout.fillWidth: true
            }
        }
        Item {
            visible: !row.comingSoon
            implicitWidth: 24
            implicitHeight: 24
            Icon {
                objectName: "checkMark"
                anchors.centerIn: parent
                name: "check_circle"
                size: 24
                color: "#0BA88F"
                visible: row.checked
            }
        }
        Rectangle {
            visible: row.comingSoon
            radius: 8
            color: "#DCE7EE"
            implicitWidth: tag.implicitWidth + 14
            implicitHeight: tag.implicitHeight + 6
            Label {
                id: tag
                anchors.centerIn: parent
                text: Tr.t("coming_soon")
                font.pixelSize: 11
                color: "#5A6B7C"
            }
        }
    }
}
