import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Qarn

// A form field in the house look: white at 92 %, corners of 14, a leading icon, the label inside
// the empty field that moves onto the border once the field has focus or text, an optional
// trailing button and the field's message under it.
FocusScope {
    id: field
    property alias text: input.text
    property alias input: input
    property string label
    property string leadingIcon
    property string trailingIcon
    // What the trailing button does, for a screen reader (it shows only an icon).
    property string trailingName
    property string errorText
    property bool secret: false
    // Numbers, addresses and codes keep left-to-right in every language.
    property bool leftToRight: false
    signal accepted()
    signal trailingClicked()

    readonly property bool floated: input.activeFocus || input.text.length > 0

    // For fields whose Enter does not send the form: it moves on as Tab does.
    function focusNext() {
        const next = input.nextItemInFocusChain(true)
        if (next)
            next.forceActiveFocus(Qt.TabFocusReason)
    }

    implicitWidth: 300
    implicitHeight: box.height + (message.visible ? message.implicitHeight + 6 : 0)
    activeFocusOnTab: true
    LayoutMirroring.enabled: leftToRight ? false : undefined
    LayoutMirroring.childrenInherit: true

    Rectangle {
        id: box
        width: parent.width
        height: 56
        radius: 14
        color: Qt.rgba(1, 1, 1, 0.92)
        opacity: field.enabled ? 1 : 0.6
        border.width: input.activeFocus ? 2 : 1
        border.color: field.errorText !== "" ? Theme.error
                    : input.activeFocus ? Theme.brand : Theme.line

        Icon {
            id: lead
            name: field.leadingIcon
            visible: name !== ""
            size: 22
            color: input.activeFocus ? Theme.brand : Theme.muted
            anchors.left: parent.left
            anchors.leftMargin: 14
            anchors.verticalCenter: parent.verticalCenter
        }

        TextField {
            id: input
            objectName: field.objectName + "Input"
            focus: true
            anchors.left: lead.visible ? lead.right : parent.left
            anchors.right: trail.visible ? trail.left : parent.right
            anchors.leftMargin: lead.visible ? 8 : 16
            anchors.rightMargin: trail.visible ? 0 : 16
            anchors.verticalCenter: parent.verticalCenter
            topPadding: 14
            bottomPadding: 14
            leftPadding: 0
            rightPadding: 0
            background: Item {}
            color: Theme.ink
            font.pixelSize: 16
            selectByMouse: true
            echoMode: field.secret ? TextInput.Password : TextInput.Normal
            horizontalAlignment: Text.AlignLeft
            onAccepted: field.accepted()
            Accessible.name: field.label
            Accessible.description: field.errorText

            // Qt 6.4 reads an empty name from an item whose attached state says "password", and
            // the text field sets that state from its echo mode (again whenever it changes and
            // when a screen reader starts). Clearing the attached state lets the label through;
            // the field's interface still reports a password field, taken from the echo mode.
            function keepName() {
                if (Accessible.passwordEdit)
                    Accessible.passwordEdit = false
            }
            Component.onCompleted: keepName()
            Connections {
                target: input.Accessible
                function onPasswordEditChanged() { input.keepName() }
            }

            // Qt 6.4 gives a screen reader a field's text from its `text`, so a hidden password
            // would be read out (and sent over the accessibility bus) in the clear. Qt takes a
            // `textDocument` first when the item has one: this one holds what the field shows,
            // the mask while the password is hidden. (A `var`, never a null object, which Qt
            // would read through: undefined until the binding runs.)
            readonly property var textDocument: shownText.textDocument
            TextEdit {
                id: shownText
                visible: false
                text: input.displayText
                textFormat: TextEdit.PlainText
                Accessible.ignored: true
            }
        }

        ToolButton {
            id: trail
            visible: field.trailingIcon !== ""
            anchors.right: parent.right
            anchors.rightMargin: 4
            anchors.verticalCenter: parent.verticalCenter
            // Reached with Tab, but a click leaves the focus in the field.
            focusPolicy: Qt.TabFocus
            // Leaving it hands the field's focus back to the text, so the next Tab into the
            // field lands in the text again rather than on this button.
            onActiveFocusChanged: if (!activeFocus) input.focus = true
            Accessible.name: field.trailingName
            contentItem: Icon { name: field.trailingIcon; size: 22; color: Theme.muted }
            onClicked: field.trailingClicked()
        }

        // The floated label and its backing sit above the focus ring, which they break as they
        // break the field's own border.
        Rectangle {
            visible: field.floated
            z: 1001
            x: label.x - 4
            y: label.y
            width: label.width + 8
            height: label.height
            radius: 4
            color: Qt.rgba(1, 1, 1, 0.96)
        }
        Label {
            id: label
            z: 1001
            text: field.label
            color: field.errorText !== "" ? Theme.error
                 : input.activeFocus ? Theme.brand : Theme.muted
            font.pixelSize: field.floated ? 12 : 16
            x: field.floated ? (field.LayoutMirroring.enabled ? box.width - width - 14 : 14)
                             : (field.LayoutMirroring.enabled ? input.x + input.width - width
                                                              : input.x)
            y: field.floated ? -height / 2 : (box.height - height) / 2
            horizontalAlignment: Text.AlignLeft
            Behavior on y { NumberAnimation { duration: 120 } }
            Behavior on font.pixelSize { NumberAnimation { duration: 120 } }
            // The field itself carries this text as its name.
            Accessible.ignored: true
        }
        FocusRing {
            shown: input.activeFocus
            radius: 14 + gap
        }
    }

    Label {
        id: message
        objectName: field.objectName + "Error"
        visible: field.errorText !== ""
        text: field.errorText
        color: Theme.error
        font.pixelSize: 12
        anchors.top: box.bottom
        anchors.topMargin: 6
        anchors.left: parent.left
        anchors.leftMargin: 14
        anchors.right: parent.right
        wrapMode: Text.Wrap
        horizontalAlignment: Text.AlignLeft
    }
}
