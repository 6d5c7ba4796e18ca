import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Qarn

// The product mark and name, and the account's e-mail at the far end.
RowLayout {
    id: bar
    objectName: "topBar"
    property string email
    spacing: 0

    // Decoded at the size it is shown: the 512-pixel file with its mipmaps held about 4 MB (image,
    // texture and mip levels) for a 38-pixel mark.
    Image {
        source: "qrc:/branding/mark.png"
        sourceSize.height: 38
        Layout.preferredHeight: 38
        Layout.preferredWidth: implicitHeight > 0 ? 38 * implicitWidth / implicitHeight : 38
        fillMode: Image.PreserveAspectFit
        smooth: true
        Accessible.ignored: true
    }
    Item { Layout.preferredWidth: 10 }
    Label {
        text: "QarnVPN"
        font: Theme.headline(22)
        color: Theme.ink
        Layout.alignment: Qt.AlignVCenter
    }
    Item { Layout.preferredWidth: 12 }
    // Aligned to the far end (mirrored in Arabic); the address itself always reads left to right.
    Label {
        objectName: "topBarEmail"
        text: bar.email
        textFormat: Text.PlainText
        font.pixelSize: 13
        color: "#5A6B7C"
        elide: Text.ElideRight
        horizontalAlignment: Text.AlignRight
        Layout.fillWidth: true
        Layout.alignment: Qt.AlignVCenter
    }
}
