import QtQuick
import Qarn

// The keyboard focus mark: a brand-green ring `gap` outside its parent, drawn while `shown` (the
// parent has the focus) and only when the focus came from the keyboard.
//
//     FocusRing { radius: 16 + 3 }   // inside a control whose own corners are 16
Rectangle {
    property bool shown: parent.activeFocus
    property real gap: 3

    objectName: "focusRing"
    anchors.fill: parent
    anchors.margins: -gap
    z: 1000
    color: "transparent"
    border.width: 2.5
    border.color: Theme.brand
    visible: shown && KeyboardFocus.fromKeyboard
    Accessible.ignored: true
}
