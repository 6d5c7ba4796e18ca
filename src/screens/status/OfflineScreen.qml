import QtQuick
import QtQuick.Layouts
import Qarn

Centered {
    objectName: "offlineScreen"

    IconCube {
        icon: "wifi_off"
        background: "#FFE3DC"
        iconColor: Theme.accent
        size: 72
        Layout.alignment: Qt.AlignHCenter
        Layout.bottomMargin: 8
    }
    StatusBody {
        title: Tr.t("offline_title")
        body: Tr.t("offline_body")
    }
    FilledButton {
        objectName: "retryButton"
        iconName: "refresh"
        label: Tr.t("retry")
        Layout.fillWidth: true
        Layout.topMargin: 12
        onClicked: AppState.retry()
    }
}
