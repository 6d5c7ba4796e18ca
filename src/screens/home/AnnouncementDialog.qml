import QtQuick
import QtQuick.Controls
import Qarn

// One announcement in full: the title, the body when it says more than the title, and Close.
Dialog {
    id: dialog
    objectName: "announcementDialog"
    property string body
    property bool showBody: false
    parent: Overlay.overlay
    anchors.centerIn: parent
    width: Math.min(360, parent ? parent.width - 40 : 360)
    modal: true
    standardButtons: Dialog.Close
    // Takes the keyboard while open (Escape closes it) and gives it back on closing.
    focus: true

    FocusReturn { popup: dialog }

    // The style's own title, but never read as markup: the service writes it.
    header: Label {
        text: dialog.title
        visible: dialog.title !== ""
        textFormat: Text.PlainText
        elide: Text.ElideRight
        padding: 24
        bottomPadding: 0
        font.bold: true
        font.pixelSize: 16
    }

    function openWith(title, text, withBody) {
        dialog.title = title
        dialog.body = text
        dialog.showBody = withBody
        open()
    }

    contentItem: ScrollView {
        visible: dialog.showBody
        implicitHeight: dialog.showBody ? Math.min(bodyText.implicitHeight, 320) : 0
        clip: true
        Label {
            id: bodyText
            objectName: "announcementDialogBody"
            width: dialog.availableWidth
            text: dialog.body
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            horizontalAlignment: Text.AlignLeft
        }
    }
}
