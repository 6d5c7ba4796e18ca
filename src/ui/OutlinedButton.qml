import QtQuick
import QtQuick.Controls
import Qarn

// The outlined button: ink label and a 1.5-wide ink outline, corners of 16, at least 50 high.
Button {
    id: control
    property string label
    property string iconName

    text: label
    // Drawn and clicked exactly where it is: no style insets.
    topInset: 0
    bottomInset: 0
    leftInset: 0
    rightInset: 0
    implicitHeight: 50
    implicitWidth: Math.max(120, row.implicitWidth + 48)
    font.family: Theme.fontFamily
    font.pixelSize: 15
    font.weight: Font.DemiBold

    contentItem: Item {
        implicitWidth: row.implicitWidth
        implicitHeight: 24
        Row {
            id: row
            anchors.centerIn: parent
            spacing: 8
            Icon {
                name: control.iconName
                size: 20
                color: Theme.ink
                visible: control.iconName !== ""
                anchors.verticalCenter: parent.verticalCenter
            }
            Label {
                text: control.label
                font: control.font
                color: Theme.ink
                elide: Text.ElideRight
                anchors.verticalCenter: parent.verticalCenter
            }
        }
    }
    FocusRing {
        radius: 16 + gap
    }
    background: Rectangle {
        radius: 16
        color: control.down ? Qt.rgba(0.08, 0.16, 0.24, 0.08) : "transparent"
        border.width: 1.5
        border.color: Theme.ink
    }
}
