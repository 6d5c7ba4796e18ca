import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Qarn

// Title and body of a status screen: headline 24 and secondary text 15, both centred.
ColumnLayout {
    property alias title: title.text
    property alias body: body.text
    spacing: 10
    Layout.fillWidth: true

    Headline {
        id: title
        objectName: "statusTitle"
        size: 24
        horizontalAlignment: Text.AlignHCenter
        Layout.fillWidth: true
    }
    Label {
        id: body
        objectName: "statusBody"
        // The service's own words (an announcement, an update message): never markup that could
        // draw or fetch anything.
        textFormat: Text.PlainText
        color: Theme.muted
        font.pixelSize: 15
        wrapMode: Text.Wrap
        horizontalAlignment: Text.AlignHCenter
        lineHeight: 1.2
        Layout.fillWidth: true
    }
}
