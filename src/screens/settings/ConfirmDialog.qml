import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Qarn

// A yes-or-no question: a title, an optional body, "Cancel" and a filled confirming button.
// `answered(true)` only for the confirming button; Cancel, Escape or a tap outside give false.
Dialog {
    id: dialog
    property string body
    property string confirmLabel
    property color confirmColor: Theme.brand
    signal answered(bool confirmed)

    property bool confirmed: false

    parent: Overlay.overlay
    anchors.centerIn: parent
    width: Math.min(parent ? parent.width - 48 : 360, 360)
    modal: true
    dim: true
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    padding: 22
    topPadding: 22
    // Takes the keyboard while open (Escape answers no) and gives it back on closing.
    focus: true

    FocusReturn { popup: dialog }

    onAboutToShow: confirmed = false
    onClosed: answered(confirmed)

    background: Rectangle {
        radius: 24
        color: "white"
    }
    header: null
    contentItem: ColumnLayout {
        spacing: 14
        Label {
            objectName: "dialogTitle"
            Layout.fillWidth: true
            text: dialog.title
            textFormat: Text.PlainText
            font: Theme.headline(20)
            color: Theme.ink
            wrapMode: Text.Wrap
            horizontalAlignment: Text.AlignLeft
        }
        Label {
            objectName: "dialogBody"
            Layout.fillWidth: true
            visible: dialog.body !== ""
            text: dialog.body
            textFormat: Text.PlainText
            font.pixelSize: 15
            color: Theme.ink
            wrapMode: Text.Wrap
            horizontalAlignment: Text.AlignLeft
        }
        RowLayout {
            Layout.fillWidth: true
            Layout.topMargin: 6
            spacing: 8
            Item { Layout.fillWidth: true }
            Button {
                objectName: "dialogCancel"
                flat: true
                text: Tr.t("cancel")
                font.pixelSize: 15
                font.weight: Font.DemiBold
                // The label reads as written, not in the style's capitals.
                font.capitalization: Font.MixedCase
                Material.foreground: Theme.ink
                onClicked: dialog.close()
            }
            Button {
                id: confirmButton
                objectName: "dialogConfirm"
                implicitWidth: Math.max(90, contentItem.implicitWidth + 36)
                implicitHeight: 44
                text: dialog.confirmLabel
                font.pixelSize: 15
                font.weight: Font.Bold
                contentItem: Label {
                    text: confirmButton.text
                    font: confirmButton.font
                    color: "white"
                    horizontalAlignment: Text.AlignHCenter
                    verticalAlignment: Text.AlignVCenter
                }
                FocusRing {
                    radius: 14 + gap
                }
                background: Rectangle {
                    radius: 14
                    color: confirmButton.down ? Qt.darker(dialog.confirmColor, 1.12) : dialog.confirmColor
                }
                onClicked: {
                    dialog.confirmed = true
                    dialog.close()
                }
            }
        }
    }
}
