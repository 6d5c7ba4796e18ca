import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Qarn

// The first tab: top bar, notices and quota, the connect button with the state line, and the
// server card. The page can always be pulled down to refresh the account data.
Item {
    id: tab
    objectName: "homeTab"
    readonly property alias controller: home
    readonly property alias account: account

    HomeController {
        id: home
        window: tab.Window.window
        onSheetRequested: sheet.open()
    }
    HomeAccount {
        id: account
        onRefreshed: flick.refreshing = false
    }

    Flickable {
        id: flick
        objectName: "homeFlick"
        anchors.fill: parent
        contentWidth: width
        contentHeight: column.height + 28
        flickableDirection: Flickable.VerticalFlick
        boundsBehavior: Flickable.DragOverBounds
        property bool refreshing: false
        readonly property real pullDistance: Math.max(0, -contentY)
        onDragEnded: if (pullDistance > 70 && !refreshing) {
            refreshing = true
            account.refresh()
        }

        ColumnLayout {
            id: column
            x: 18
            y: 14
            width: flick.width - 36
            height: Math.max(implicitHeight, flick.height - 28)
            spacing: 0

            ColumnLayout {
                Layout.fillWidth: true
                Layout.fillHeight: false
                spacing: 12
                TopBar {
                    Layout.fillWidth: true
                    email: account.email
                }
                Banners {
                    Layout.fillWidth: true
                    account: account
                    spacing: 10
                }
                QuotaCard {
                    Layout.fillWidth: true
                    quota: account.quota
                }
            }
            Item { Layout.fillHeight: true; Layout.minimumHeight: 12 }
            ColumnLayout {
                Layout.alignment: Qt.AlignHCenter
                Layout.fillHeight: false
                spacing: 14
                ConnectButton {
                    Layout.alignment: Qt.AlignHCenter
                    phase: home.phase
                    label: home.buttonLabel
                    stateText: home.stateText
                    healthText: home.healthText
                    signalLost: home.signalLost
                    onTapped: home.toggle()
                }
                StateLine {
                    Layout.alignment: Qt.AlignHCenter
                    home: home
                }
            }
            Item { Layout.fillHeight: true; Layout.minimumHeight: 12 }
            ServerCard {
                Layout.fillWidth: true
                home: home
            }
        }
    }

    // Pull-to-refresh indicator.
    ArcSpinner {
        objectName: "refreshIndicator"
        anchors.horizontalCenter: parent.horizontalCenter
        y: flick.refreshing ? 16 : Math.min(flick.pullDistance, 90) - 40
        width: 30
        height: 30
        strokeWidth: 2.5
        color: "#0BA88F"
        visible: flick.refreshing || flick.pullDistance > 4
        running: flick.refreshing
        rotation: flick.refreshing ? 0 : flick.pullDistance * 3
    }

    ServerSheet {
        id: sheet
        parent: Overlay.overlay
        home: home
    }
}
