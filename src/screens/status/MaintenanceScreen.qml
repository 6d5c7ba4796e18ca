import QtQuick
import QtQuick.Layouts
import Qarn

Centered {
    objectName: "maintenanceScreen"

    IconCube {
        icon: "build"
        background: "#FFF0CC"
        iconColor: "#9A6A00"
        size: 72
        Layout.alignment: Qt.AlignHCenter
        Layout.bottomMargin: 8
    }
    StatusBody {
        title: Tr.t("maintenance_title")
        body: StatusScreens.maintenanceBody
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
