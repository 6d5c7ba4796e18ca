import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Qarn

// Today's usage against the daily allowance of the plan.
Card3D {
    id: card
    objectName: "quotaCard"
    property var quota: ({})
    readonly property bool finished: quota.finished === true
    padding: 16

    RowLayout {
        width: card.width - 2 * card.padding
        spacing: 14
        QuotaRing {
            fraction: card.quota.fraction || 0
            color: card.finished ? "#FF6A4D" : "#0BA88F"
            text: card.quota.percent || ""
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 3
            RowLayout {
                Layout.fillWidth: true
                spacing: 4
                Label {
                    text: Tr.t("today_usage")
                    color: "#5A6B7C"
                    font.pixelSize: 12
                    Layout.fillWidth: true
                    horizontalAlignment: Text.AlignLeft
                }
                Icon {
                    name: "workspace_premium"
                    size: 16
                    color: "#FFC23D"
                }
                Label {
                    objectName: "quotaPlan"
                    text: card.quota.plan || ""
                    textFormat: Text.PlainText
                    font.pixelSize: 13
                    font.bold: true
                    elide: Text.ElideRight
                    Layout.maximumWidth: 140
                }
            }
            Label {
                objectName: "quotaStatus"
                text: card.quota.status || ""
                textFormat: Text.PlainText
                font.pixelSize: 15
                font.bold: true
                color: card.finished ? "#FF6A4D" : "#14283C"
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignLeft
                elide: Text.ElideRight
            }
            Label {
                objectName: "quotaFigures"
                text: card.quota.figures || ""
                textFormat: Text.PlainText
                font.pixelSize: 12
                color: "#5A6B7C"
                LayoutMirroring.enabled: false
                Layout.alignment: Qt.AlignLeft
            }
            Label {
                objectName: "quotaBonus"
                text: card.quota.bonus || ""
                textFormat: Text.PlainText
                visible: text !== ""
                font.pixelSize: 12
                font.weight: Font.DemiBold
                color: "#07705F"
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignLeft
                wrapMode: Text.Wrap
            }
            Label {
                objectName: "quotaFooter"
                text: card.quota.footer || ""
                textFormat: Text.PlainText
                font.pixelSize: 12
                color: "#5A6B7C"
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignLeft
                wrapMode: Text.Wrap
            }
        }
    }
}
