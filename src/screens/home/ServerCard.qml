import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Qarn

// The server the connect button will use; a tap opens the chooser.
Card3D {
    id: card
    objectName: "serverCard"
    property HomeController home
    padding: 14
    actsAsButton: true
    Accessible.name: Tr.t("server") + ": " + home.serverTitle
    Accessible.description: home.hasServer ? home.serverStatus : ""
    onTapped: if (home.canPick) home.pickServer()

    RowLayout {
        width: card.width - 2 * card.padding
        spacing: 12
        Badge {
            Icon {
                anchors.centerIn: parent
                name: "bolt"
                size: 26
                color: "#FFC23D"
                visible: card.home.automatic
            }
            Text {
                anchors.centerIn: parent
                text: card.home.serverFlag
                textFormat: Text.PlainText
                font.pixelSize: 26
                visible: !card.home.automatic
                Accessible.ignored: true
            }
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2
            Label {
                text: Tr.t("server")
                color: "#5A6B7C"
                font.pixelSize: 13
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignLeft
            }
            Label {
                objectName: "serverTitle"
                text: card.home.serverTitle
                textFormat: Text.PlainText
                font.pixelSize: 16
                font.bold: true
                elide: Text.ElideRight
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignLeft
            }
            ServerStatus {
                visible: card.home.hasServer
                text: card.home.serverStatus
                dotColor: card.home.serverDot
            }
        }
        Icon {
            name: "expand_more"
            size: 26
            color: "#5A6B7C"
        }
    }
}
