import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Qarn

// The server chooser: a bottom sheet with the automatic row, every server (usable ones can be
// picked) and the servers that are coming soon. Each opening measures the servers once.
Drawer {
    id: sheet
    objectName: "serverSheet"
    property HomeController home
    edge: Qt.BottomEdge
    width: parent ? parent.width : 420
    height: Math.min(listHeight + 30, (parent ? parent.height : 860) * 0.8)
    modal: true
    interactive: opened
    // Takes the keyboard while open: Tab walks its rows, Escape closes it.
    focus: true

    FocusReturn { popup: sheet }
    // The keyboard starts on the first row, the automatic one.
    onOpened: if (content.item && content.item.headerItem) content.item.headerItem.firstRow.forceActiveFocus()

    background: Rectangle {
        color: "white"
        radius: 24
        Rectangle { anchors.bottom: parent.bottom; width: parent.width; height: 24; color: "white" }
    }

    function pick(id) {
        sheet.close()
        sheet.home.choose(id)
    }

    Loader {
        id: content
        anchors.fill: parent
        active: sheet.visible
        focus: true
        sourceComponent: ListView {
            id: list
            objectName: "serverList"
            focus: true
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            topMargin: 18
            bottomMargin: 12
            readonly property ServerChooser chooser: ServerChooser {}
            onContentHeightChanged: sheet.listHeight = contentHeight
            header: Column {
                readonly property Item firstRow: autoRow
                width: ListView.view.width
                Label {
                    x: 20
                    width: parent.width - 40
                    text: Tr.t("choose_server")
                    font: Theme.headline(20)
                    color: Theme.ink
                    horizontalAlignment: Text.AlignLeft
                    bottomPadding: 8
                }
                ServerRow {
                    id: autoRow
                    objectName: "autoRow"
                    width: parent.width
                    title: Tr.t("auto_server")
                    subtitle: Tr.t("auto_server_hint")
                    checked: list.chooser.autoChecked
                    onClicked: sheet.pick(0)
                    Icon { anchors.centerIn: parent; name: "bolt"; size: 24; color: "#FFC23D" }
                }
                Rectangle { x: 16; width: parent.width - 32; height: 1; color: "#DCE7EE" }
            }
            model: chooser.rows
            delegate: ServerRow {
                required property var modelData
                required property int index
                objectName: "serverRow" + modelData.id
                width: ListView.view.width
                title: modelData.name
                titleWeight: Font.DemiBold
                subtitle: modelData.status
                dotColor: modelData.enabled ? modelData.dot : "transparent"
                enabled: modelData.enabled
                checked: modelData.checked
                onClicked: sheet.pick(modelData.id)
                // A row reached with Tab is scrolled into the sheet.
                onActiveFocusChanged: if (activeFocus) ListView.view.positionViewAtIndex(index, ListView.Contain)
                Text { anchors.centerIn: parent; text: modelData.flag; textFormat: Text.PlainText; font.pixelSize: 24; Accessible.ignored: true }
            }
            footer: Column {
                width: ListView.view.width
                visible: list.chooser.upcoming.length > 0
                height: visible ? implicitHeight : 0
                Label {
                    x: 20
                    width: parent.width - 40
                    topPadding: 12
                    bottomPadding: 4
                    text: Tr.t("coming_soon")
                    color: "#5A6B7C"
                    font.bold: true
                    horizontalAlignment: Text.AlignLeft
                }
                Repeater {
                    model: list.chooser.upcoming
                    ServerRow {
                        required property var modelData
                        objectName: "upcomingRow"
                        width: parent.width
                        title: modelData.name
                        enabled: false
                        opacity: 0.5
                        comingSoon: true
                        Text { anchors.centerIn: parent; text: modelData.flag; textFormat: Text.PlainText; font.pixelSize: 24; Accessible.ignored: true }
                    }
                }
            }
        }
    }
    property real listHeight: 0
}
