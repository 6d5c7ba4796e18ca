import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QtQuick.Shapes
import Qarn

// The speed tab: the gauge, the state of the run, the four results and the history of the last
// tests. Everything it shows comes from its SpeedTabController; the shell keeps one alive for its
// whole life, so a test goes on while another tab is shown.
Item {
    id: tab
    objectName: "speedTab"
    readonly property SpeedTabController controller: ctl
    readonly property color downColor: "#0BA88F"
    readonly property color upColor: "#FF6A4D"

    SpeedTabController {
        id: ctl
        objectName: "speedController"
    }

    // A keyboard user who starts or stops a run keeps the focus on the control that takes the
    // pressed one's place: Stop while it runs, "Test again" beside the results. (The pressed one
    // hides, which hands the focus to the page; only a move to another control counts.)
    property bool focusOnRun: false
    readonly property Item focusedItem: Window.activeFocusItem
    onFocusedItemChanged: if (focusedItem && focusedItem.activeFocusOnTab)
        focusOnRun = focusedItem === gauge.startButton || focusedItem === stopButton
                     || focusedItem === againButton
    readonly property bool running: ctl.running
    onRunningChanged: if (focusOnRun) Qt.callLater(keepRunFocus)
    function keepRunFocus() {
        if (running)
            stopButton.forceActiveFocus()
        else if (againButton.visible)
            againButton.forceActiveFocus()
        else
            gauge.startButton.forceActiveFocus()
    }

    Flickable {
        id: flick
        objectName: "speedScroll"
        anchors.fill: parent
        contentWidth: width
        contentHeight: column.implicitHeight + 40
        boundsBehavior: Flickable.StopAtBounds
        ScrollIndicator.vertical: ScrollIndicator {}

        ColumnLayout {
            id: column
            x: 20
            y: 16
            width: flick.width - 40
            spacing: 12

            Headline {
                text: Tr.t("tab_speed")
                size: 26
                horizontalAlignment: Text.AlignLeft
                Layout.fillWidth: true
            }
            Label {
                objectName: "speedVia"
                text: Tr.t(ctl.vpnConnected ? "speed_via_vpn" : "speed_via_direct")
                color: Theme.muted
                font.pixelSize: 14
                wrapMode: Text.Wrap
                horizontalAlignment: Text.AlignLeft
                Layout.fillWidth: true
            }
            Gauge {
                id: gauge
                objectName: "speedGauge"
                value: ctl.gaugeValue
                upload: ctl.gaugeUpload
                showValue: ctl.gaugeShowValue
                running: ctl.running
                onStart: ctl.start()
                Layout.alignment: Qt.AlignHCenter
            }
            Row {
                spacing: 6
                Layout.alignment: Qt.AlignHCenter
                Layout.maximumWidth: column.width
                Icon {
                    name: ctl.phase === SpeedTabController.Upload ? "arrow_upward" : "arrow_downward"
                    size: 18
                    color: ctl.phase === SpeedTabController.Upload ? tab.upColor : tab.downColor
                    visible: ctl.phase === SpeedTabController.Download || ctl.phase === SpeedTabController.Upload
                    anchors.verticalCenter: parent.verticalCenter
                }
                Label {
                    objectName: "speedStatus"
                    text: Tr.t(ctl.statusKey)
                    color: ctl.phase === SpeedTabController.Failed ? Theme.error : Theme.muted
                    font.pixelSize: 15
                    font.weight: Font.DemiBold
                    wrapMode: Text.Wrap
                    horizontalAlignment: Text.AlignHCenter
                    width: Math.min(implicitWidth, column.width - 24)
                    anchors.verticalCenter: parent.verticalCenter
                }
            }
            OutlinedButton {
                id: stopButton
                objectName: "speedStop"
                visible: ctl.running
                iconName: "stop"
                label: Tr.t("stop")
                onClicked: ctl.stop()
                Layout.alignment: Qt.AlignHCenter
            }
            FilledButton {
                id: againButton
                objectName: "speedAgain"
                visible: ctl.phase === SpeedTabController.Done || ctl.phase === SpeedTabController.Failed
                iconName: "refresh"
                label: Tr.t("speed_again")
                onClicked: ctl.start()
                Layout.alignment: Qt.AlignHCenter
            }
            GridLayout {
                columns: 2
                rowSpacing: 12
                columnSpacing: 12
                Layout.fillWidth: true
                Layout.topMargin: 4
                readonly property real cardWidth: (column.width - 12) / 2

                Metric {
                    objectName: "metricDownload"
                    icon: "arrow_downward"; tint: tab.downColor
                    label: Tr.t("download"); value: ctl.downloadText; sub: ctl.downloadSub
                    Layout.preferredWidth: parent.cardWidth; Layout.preferredHeight: parent.cardWidth / 1.45
                }
                Metric {
                    objectName: "metricUpload"
                    icon: "arrow_upward"; tint: tab.upColor
                    label: Tr.t("upload"); value: ctl.uploadText; sub: ctl.uploadSub
                    Layout.preferredWidth: parent.cardWidth; Layout.preferredHeight: parent.cardWidth / 1.45
                }
                Metric {
                    objectName: "metricPing"
                    icon: "network_ping"; tint: Theme.pingBlue
                    label: Tr.t("ping"); value: ctl.pingText
                    sub: ctl.pingQualityKey === "" ? "" : Tr.t(ctl.pingQualityKey)
                    Layout.preferredWidth: parent.cardWidth; Layout.preferredHeight: parent.cardWidth / 1.45
                }
                Metric {
                    objectName: "metricJitter"
                    icon: "show_chart"; tint: Theme.jitterAmber
                    label: Tr.t("jitter"); value: ctl.jitterText
                    sub: ctl.hasJitter ? Tr.t("jitter_hint") : ""
                    Layout.preferredWidth: parent.cardWidth; Layout.preferredHeight: parent.cardWidth / 1.45
                }
            }
            Label {
                text: Tr.t("speed_data_note")
                color: Theme.muted
                font.pixelSize: 12
                wrapMode: Text.Wrap
                horizontalAlignment: Text.AlignHCenter
                Layout.fillWidth: true
            }
            History {
                objectName: "speedHistory"
                rows: ctl.history
                onClear: ctl.clearHistory()
                Layout.fillWidth: true
            }
        }
    }

    // The round speedometer: the dial, and in its middle the live figure while a test runs or a
    // result is shown, otherwise the start button.
    component Gauge: Item {
        id: gauge
        property real value
        property bool upload
        property bool showValue
        property bool running
        readonly property alias startButton: startButton
        signal start()
        implicitWidth: 290
        implicitHeight: 290

        GaugePainter {
            id: dial
            objectName: "gaugeDial"
            anchors.fill: parent
            value: gauge.value
            upload: gauge.upload
        }
        Column {
            visible: gauge.running || gauge.showValue
            anchors.horizontalCenter: parent.horizontalCenter
            y: 161
            // Figures read left to right in every language.
            LayoutMirroring.enabled: false
            LayoutMirroring.childrenInherit: true
            // One text for a screen reader: the figure with its unit, not digit by digit.
            Accessible.role: Accessible.StaticText
            Accessible.name: number.text + " Mbps"
            TabularNumber {
                id: number
                objectName: "gaugeNumber"
                text: gauge.showValue ? dial.numberText : "…"
                anchors.horizontalCenter: parent.horizontalCenter
            }
            Label {
                text: "Mbps"
                Accessible.ignored: true
                color: Theme.muted
                font.pixelSize: 14
                font.weight: Font.Bold
                anchors.horizontalCenter: parent.horizontalCenter
            }
            Label {
                objectName: "gaugeSpeed"
                visible: gauge.showValue
                text: dial.speedText
                color: Theme.muted
                font.pixelSize: 12
                anchors.horizontalCenter: parent.horizontalCenter
            }
        }
        StartButton {
            id: startButton
            visible: !gauge.running && !gauge.showValue
            anchors.centerIn: parent
            onTapped: gauge.start()
        }
    }

    // The gauge's figure with every digit in a cell of the widest digit's width, so the number
    // does not jitter while it changes.
    component TabularNumber: Row {
        id: number
        property string text
        FontMetrics {
            id: metrics
            font: Theme.headline(40)
        }
        readonly property real digitWidth: {
            let widest = 0
            for (let d = 0; d <= 9; ++d)
                widest = Math.max(widest, metrics.advanceWidth(String(d)))
            return widest
        }
        Repeater {
            model: number.text.split("")
            Label {
                required property string modelData
                text: modelData
                font: Theme.headline(40)
                color: Theme.ink
                lineHeight: 1.0
                width: modelData >= "0" && modelData <= "9" ? number.digitWidth : implicitWidth
                horizontalAlignment: Text.AlignHCenter
                Accessible.ignored: true
            }
        }
    }

    component StartButton: Item {
        id: button
        objectName: "speedStart"
        signal tapped()
        width: 120
        height: 120
        activeFocusOnTab: true
        Accessible.role: Accessible.Button
        Accessible.name: Tr.t("speed_go")
        Accessible.description: Tr.t("tab_speed")
        Accessible.focusable: true
        Accessible.onPressAction: button.tapped()
        FocusRing {
            radius: width / 2
        }

        RectGlow {
            x: 4; y: 12 + 4; width: button.width - 8; height: button.height - 8
            glowRadius: 12
            cornerRadius: width / 2 + glowRadius
            color: Qt.rgba(0.027, 0.439, 0.373, 0.4)
        }
        Shape {
            anchors.fill: parent
            layer.enabled: true
            layer.samples: 4
            ShapePath {
                strokeColor: "white"
                strokeWidth: 5
                fillGradient: LinearGradient {
                    x1: 0; y1: 0; x2: 120; y2: 120
                    GradientStop { position: 0; color: "#22C3A6" }
                    GradientStop { position: 1; color: "#07705F" }
                }
                PathAngleArc {
                    centerX: 60; centerY: 60; radiusX: 57.5; radiusY: 57.5
                    startAngle: 0; sweepAngle: 360
                }
            }
        }
        Label {
            anchors.centerIn: parent
            text: Tr.t("speed_go")
            color: "white"
            font.family: Theme.fontFamily
            font.pixelSize: 22
            font.weight: Font.ExtraBold
            Accessible.ignored: true
        }
        MouseArea {
            anchors.fill: parent
            cursorShape: Qt.PointingHandCursor
            onClicked: button.tapped()
        }
    }

    component Metric: Card3D {
        id: metric
        property string icon
        property color tint
        property string label
        property string value
        property string sub
        padding: 14

        ColumnLayout {
            anchors.fill: parent
            spacing: 2
            RowLayout {
                spacing: 6
                Layout.fillWidth: true
                Icon { name: metric.icon; size: 20; color: metric.tint }
                Label {
                    text: metric.label
                    color: Theme.muted
                    font.pixelSize: 14
                    elide: Text.ElideRight
                    horizontalAlignment: Text.AlignLeft
                    Layout.fillWidth: true
                }
            }
            Item { Layout.fillHeight: true }
            Label {
                objectName: metric.objectName + "Value"
                text: metric.value
                font: Theme.headline(22)
                color: Theme.ink
                lineHeight: 1.1
                fontSizeMode: Text.HorizontalFit
                minimumPixelSize: 10
                horizontalAlignment: Text.AlignLeft
                Layout.fillWidth: true
            }
            Label {
                visible: metric.sub !== ""
                text: metric.sub
                color: Theme.muted
                font.pixelSize: 12
                elide: Text.ElideRight
                maximumLineCount: 1
                horizontalAlignment: Text.AlignLeft
                Layout.fillWidth: true
            }
        }
    }

    component History: Card3D {
        id: history
        property var rows: []
        signal clear()
        implicitHeight: body.implicitHeight + 2 * padding

        ColumnLayout {
            id: body
            width: parent.width
            spacing: 10
            RowLayout {
                spacing: 8
                Layout.fillWidth: true
                Icon { name: "history"; size: 22; color: Theme.ink }
                Label {
                    text: Tr.t("speed_history")
                    font.pixelSize: 16
                    font.weight: Font.Bold
                    color: Theme.ink
                    elide: Text.ElideRight
                    horizontalAlignment: Text.AlignLeft
                    Layout.fillWidth: true
                }
                Button {
                    objectName: "clearHistory"
                    visible: history.rows.length > 0
                    flat: true
                    text: Tr.t("clear_history")
                    font.family: Theme.fontFamily
                    onClicked: history.clear()
                }
            }
            Label {
                visible: history.rows.length === 0
                text: Tr.t("history_empty")
                color: Theme.muted
                horizontalAlignment: Text.AlignHCenter
                Layout.fillWidth: true
                Layout.topMargin: 6
                Layout.bottomMargin: 6
            }
            Repeater {
                model: history.rows
                RowLayout {
                    id: row
                    required property var modelData
                    objectName: "historyRow"
                    spacing: 6
                    Layout.fillWidth: true
                    readonly property real unit: (body.width - 4 * spacing - 18) / 11
                    Icon {
                        name: row.modelData.vpn ? "shield" : "public"
                        size: 18
                        color: row.modelData.vpn ? tab.downColor : Theme.muted
                    }
                    Label {
                        text: row.modelData.time
                        color: Theme.muted
                        font.pixelSize: 12
                        wrapMode: Text.Wrap
                        LayoutMirroring.enabled: false
                        horizontalAlignment: Text.AlignLeft
                        Layout.preferredWidth: 3 * row.unit
                    }
                    Cell {
                        icon: "arrow_downward"; tint: tab.downColor; text: row.modelData.down
                        Layout.preferredWidth: 3 * row.unit
                    }
                    Cell {
                        icon: "arrow_upward"; tint: tab.upColor; text: row.modelData.up
                        Layout.preferredWidth: 3 * row.unit
                    }
                    Label {
                        text: row.modelData.ping
                        color: Theme.muted
                        font.pixelSize: 12
                        elide: Text.ElideRight
                        LayoutMirroring.enabled: false
                        horizontalAlignment: Text.AlignLeft
                        Layout.preferredWidth: 2 * row.unit
                    }
                }
            }
            Label {
                visible: history.rows.length > 0
                text: Tr.t("history_note")
                color: Theme.muted
                font.pixelSize: 12
                wrapMode: Text.Wrap
                horizontalAlignment: Text.AlignLeft
                Layout.fillWidth: true
            }
        }
    }

    // An arrow and a figure, only as wide as they need inside their column.
    component Cell: Item {
        id: cell
        property string icon
        property color tint
        property string text
        implicitHeight: 18
        Row {
            spacing: 2
            width: Math.min(implicitWidth, cell.width)
            // Arrow, then figure, in every language; the pair sits at the column's start.
            x: cell.LayoutMirroring.enabled ? cell.width - width : 0
            LayoutMirroring.enabled: false
            Icon { name: cell.icon; size: 14; color: cell.tint; anchors.verticalCenter: parent.verticalCenter }
            Label {
                text: cell.text
                font.pixelSize: 13
                font.weight: Font.Bold
                color: Theme.ink
                elide: Text.ElideRight
                width: Math.min(implicitWidth, cell.width - 16)
                LayoutMirroring.enabled: false
                anchors.verticalCenter: parent.verticalCenter
            }
        }
    }
}
