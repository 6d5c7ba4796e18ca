import QtQuick
import QtQuick.Controls
import Qarn

ApplicationWindow {
    id: window
    objectName: "qarnApp"
    title: "QarnVPN"
    width: 420
    height: 860
    visible: true

    Label {
        objectName: "stageLabel"
        anchors.centerIn: parent
        text: "QarnVPN"
    }
}
