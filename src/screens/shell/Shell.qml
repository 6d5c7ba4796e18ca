import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Qarn

// The signed-in frame: four tabs kept alive above a tab bar; every new shell opens on Home.
QScaffold {
    id: shell
    objectName: "shell"
    animate: true
    property int currentIndex: 0

    ShellController { id: shellState }

    StackLayout {
        objectName: "shellPages"
        anchors.fill: parent
        currentIndex: shell.currentIndex
        TabPage { typeName: "HomeTab" }
        TabPage { typeName: "SpeedTab" }
        TabPage { typeName: "AccountTab" }
        TabPage { typeName: "SettingsTab" }
    }

    bottomBar: Rectangle {
        objectName: "tabBar"
        color: Qt.rgba(1, 1, 1, 0.9)
        implicitHeight: 72
        Accessible.role: Accessible.PageTabList
        RowLayout {
            anchors.fill: parent
            anchors.leftMargin: 6
            anchors.rightMargin: 6
            spacing: 0
            ShellTab {
                objectName: "tab_0"
                Layout.fillWidth: true
                Layout.fillHeight: true
                selected: shell.currentIndex === 0
                icon: "shield"
                label: Tr.t("tab_home")
                onClicked: shell.currentIndex = 0
            }
            ShellTab {
                objectName: "tab_1"
                Layout.fillWidth: true
                Layout.fillHeight: true
                selected: shell.currentIndex === 1
                // A bolt in a disc, which has a visibly lighter outline form ("speed" is line art in
                // both fonts, so the selected tab would look the same as the others).
                icon: "offline_bolt"
                label: Tr.t("tab_speed")
                onClicked: shell.currentIndex = 1
            }
            ShellTab {
                objectName: "tab_2"
                Layout.fillWidth: true
                Layout.fillHeight: true
                selected: shell.currentIndex === 2
                icon: "person"
                label: Tr.t("tab_account")
                badge: shellState.unread
                onClicked: shell.currentIndex = 2
            }
            ShellTab {
                objectName: "tab_3"
                Layout.fillWidth: true
                Layout.fillHeight: true
                selected: shell.currentIndex === 3
                icon: "settings"
                label: Tr.t("tab_settings")
                onClicked: shell.currentIndex = 3
            }
        }
    }
}
