import QtQuick
import QtQuick.Controls
import Qarn

// The filled main button: brand green, white label in "Rubik" 16 bold, corners of 16, at least 52
// high and as wide as its parent allows. `showBusy` swaps the label for a white spinner.
Button {
    id: control
    property string label
    property string iconName
    property bool showBusy: false

    text: label
    // The style's insets would draw the button 12 lower than it is and leave an invisible band
    // around it that still takes clicks.
    topInset: 0
    bottomInset: 0
    leftInset: 0
    rightInset: 0
    implicitHeight: 52
    implicitWidth: Math.max(120, row.implicitWidth + 48)
    hoverEnabled: true
    font.family: Theme.fontFamily
    font.pixelSize: 16
    font.weight: Font.Bold

    contentItem: Item {
        implicitWidth: row.implicitWidth
        implicitHeight: 24
        ArcSpinner {
            objectName: "busySpinner"
            anchors.centerIn: parent
            width: 22
            height: 22
            strokeWidth: 2.5
            color: "white"
            visible: control.showBusy
        }
        Row {
            id: row
            anchors.centerIn: parent
            width: Math.min(implicitWidth, parent.width)
            spacing: 8
            visible: !control.showBusy
            Icon {
                name: control.iconName
                size: 20
                color: "white"
                visible: control.iconName !== ""
                anchors.verticalCenter: parent.verticalCenter
            }
            Label {
                text: control.label
                font: control.font
                color: "white"
                elide: Text.ElideRight
                width: Math.min(implicitWidth, row.parent.width - (control.iconName !== "" ? 28 : 0))
                anchors.verticalCenter: parent.verticalCenter
            }
        }
    }
    FocusRing {
        radius: 16 + gap
    }
    background: Rectangle {
        radius: 16
        color: control.down ? Qt.darker(Theme.brand, 1.12) : control.hovered ? Qt.lighter(Theme.brand, 1.06) : Theme.brand
    }
}
