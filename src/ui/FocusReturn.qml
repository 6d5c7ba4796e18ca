import QtQuick
import QtQuick.Templates as T
import Qarn

// Gives the keyboard focus back, when `popup` closes, to the item that had it when the popup
// opened (the control that opened it), so a keyboard user goes on where they were.
//
//     Dialog { id: dialog; focus: true; FocusReturn { popup: dialog } }
QtObject {
    required property T.Popup popup
    property Item saved: null

    readonly property Connections watcher: Connections {
        target: popup
        function onAboutToShow() {
            saved = KeyboardFocus.focusedItem(popup.parent)
        }
        function onClosed() {
            const item = saved
            saved = null
            if (item && item.visible)
                item.forceActiveFocus()
        }
    }
}
