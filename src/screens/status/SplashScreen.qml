import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Qarn

Centered {
    objectName: "splashScreen"

    Logo {
        size: 150
        Layout.alignment: Qt.AlignHCenter
    }
    Headline {
        text: "QarnVPN"
        size: 32
        Layout.alignment: Qt.AlignHCenter
    }
    BusyIndicator {
        objectName: "splashProgress"
        Layout.preferredWidth: 28
        Layout.preferredHeight: 28
        Layout.alignment: Qt.AlignHCenter
        Material.accent: Theme.brand
        running: true
    }
}
