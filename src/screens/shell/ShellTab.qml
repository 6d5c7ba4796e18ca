import QtQuick
import QtQuick.Controls
import Qarn

// One destination of the tab bar: the indicator behind the icon when selected, the icon (filled
// when selected, its outline otherwise), an optional count badge and the label.
Item {
    id: dest
    property bool selected: false
    property string icon
    property string label
    property int badge: 0
    signal clicked()

    activeFocusOnTab: true
    Accessible.role: Accessible.PageTab
    Accessible.name: label
    // The unread count, which the badge shows as a bare number.
    Accessible.description: badge > 0 ? String(badge) : ""
    Accessible.selectable: true
    Accessible.selected: selected
    Accessible.focusable: true
    Accessible.onPressAction: dest.clicked()

    Rectangle {
        id: indicator
        anchors.horizontalCenter: parent.horizontalCenter
        y: 10
        width: 60
        height: 30
        radius: 15
        color: Qt.rgba(0.043, 0.659, 0.561, 0.18)
        visible: dest.selected
    }
    FocusRing {
        shown: dest.activeFocus
        radius: 12
    }
    Icon {
        objectName: "tabIcon"
        anchors.centerIn: indicator
        name: dest.icon
        outlined: !dest.selected
        size: 24
        color: dest.selected ? Theme.darkTeal : Theme.muted
    }
    Rectangle {
        objectName: "unreadBadge"
        visible: dest.badge > 0
        anchors.left: indicator.horizontalCenter
        anchors.leftMargin: 6
        anchors.top: indicator.top
        anchors.topMargin: -2
        width: Math.max(16, count.implicitWidth + 8)
        height: 16
        radius: 8
        color: Theme.error
        Label {
            id: count
            objectName: "unreadCount"
            anchors.centerIn: parent
            text: dest.badge
            color: "white"
            font.pixelSize: 10
            font.bold: true
            Accessible.ignored: true
        }
    }
    Label {
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.top: indicator.bottom
        anchors.topMargin: 4
        text: dest.label
        font.pixelSize: 12
        font.weight: dest.selected ? Font.DemiBold : Font.Normal
        color: Theme.ink
        Accessible.ignored: true
    }
    MouseArea {
        anchors.fill: parent
        onClicked: dest.clicked()
    }
}
