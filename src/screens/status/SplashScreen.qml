import QtQuick
import Qarn

// The splash. Plain Qt Quick only: the root view shows it as the program's first frame, before
// the controls are loaded.
QBackground {
    objectName: "splashScreen"
    animate: true

    Column {
        anchors.centerIn: parent
        spacing: 14

        Logo {
            size: 150
            anchors.horizontalCenter: parent.horizontalCenter
        }
        Text {
            text: "QarnVPN"
            font: Theme.headline(32)
            color: Theme.ink
            lineHeight: 1.25
            anchors.horizontalCenter: parent.horizontalCenter
        }
        ArcItem {
            id: spinner
            objectName: "splashProgress"
            width: 28
            height: 28
            lineWidth: 3
            color: Theme.brand
            anchors.horizontalCenter: parent.horizontalCenter

            RotationAnimator on rotation {
                from: 0
                to: 360
                duration: 1000
                loops: Animation.Infinite
                running: spinner.visible
            }
        }
    }
}
