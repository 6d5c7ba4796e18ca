import QtQuick
import Qarn

// A heading above a group of controls: headline 19, 4 on the leading side, 6 above, 10 below.
Item {
    property alias text: label.text
    implicitHeight: label.implicitHeight + 16
    implicitWidth: label.implicitWidth + 4

    Headline {
        id: label
        size: 19
        y: 6
        anchors.left: parent.left
        anchors.leftMargin: 4
        anchors.right: parent.right
        horizontalAlignment: Text.AlignLeft
    }
}
