import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Qarn

// No way back from here: the stage changes only when the application starts again.
Centered {
    objectName: "forceUpdateScreen"

    IconCube {
        icon: "system_update"
        background: "#D9F5EE"
        iconColor: Theme.darkTeal
        size: 72
        Layout.alignment: Qt.AlignHCenter
        Layout.bottomMargin: 8
    }
    StatusBody {
        title: Tr.t("update_required_title")
        body: StatusScreens.updateBody
    }
    Label {
        objectName: "latestVersion"
        text: StatusScreens.latestVersionLine
        textFormat: Text.PlainText
        color: Theme.muted
        font.pixelSize: 14
        horizontalAlignment: Text.AlignHCenter
        Layout.fillWidth: true
    }
    FilledButton {
        objectName: "downloadButton"
        iconName: "download"
        label: Tr.t("update_now")
        Layout.fillWidth: true
        Layout.topMargin: 12
        onClicked: Native.openUrl(StatusScreens.downloadUrl)
    }
}
