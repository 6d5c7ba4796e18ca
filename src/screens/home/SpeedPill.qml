import QtQuick
import QtQuick.Controls
import Qarn

// A white rounded pill with an arrow and a rate; always left to right.
Item {
    id: pill
    property string icon
    property string text
    property color color
    implicitWidth: row.implicitWidth + 28
    implicitHeight: 34
    LayoutMirroring.enabled: false
    LayoutMirroring.childrenInherit: true

    Rectangle {
        anchors.fill: parent
        anchors.topMargin: 3
        anchors.bottomMargin: -3
        radius: height / 2
        color: Qt.rgba(0.078, 0.157, 0.235, 0.08)
    }
    Rectangle {
        anchors.fill: parent
        radius: height / 2
        color: "white"
    }
    Row {
        id: row
        anchors.centerIn: parent
        spacing: 6
        Icon {
            anchors.verticalCenter: parent.verticalCenter
            name: pill.icon
            size: 18
            color: pill.color
        }
        Label {
            anchors.verticalCenter: parent.verticalCenter
            text: pill.text
            font.bold: true
            color: Theme.ink
        }
    }
}
