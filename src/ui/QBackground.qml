import QtQuick
import Qarn

// The page background: a soft vertical gradient with the drifting network on a layer of its own,
// and the page frame on top.
Item {
    id: root
    property bool animate: true
    default property alias child: holder.data
    readonly property alias network: network

    Rectangle {
        anchors.fill: parent
        gradient: Gradient {
            GradientStop { position: 0.0; color: Theme.bgTop }
            GradientStop { position: 0.5; color: Theme.bgMiddle }
            GradientStop { position: 1.0; color: Theme.bgBottom }
        }
    }
    NetworkLayer {
        id: network
        objectName: "backgroundNetwork"
        anchors.fill: parent
        animate: root.animate
    }
    Item {
        id: holder
        anchors.fill: parent
    }
}
