import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Qarn

// The root view's content: the root navigator with the stage screen as its only page, the message
// bar every page shares, and the look and language that every control below inherits.
Control {
    id: content
    readonly property alias navigator: navigator

    padding: 0
    font.family: Theme.fontFamily
    font.pixelSize: 14
    locale: Qt.locale(Tr.language)
    Material.theme: Material.Light
    Material.primary: Theme.brand
    Material.accent: Theme.brand
    Material.foreground: Theme.ink

    function closePages() {
        navigator.pop(null, StackView.Immediate)
        Popups.closeAll(Window.window)
    }

    StackView {
        id: navigator
        objectName: "navigator"
        anchors.fill: parent
        initialItem: StageSwitch {
            stage: AppState.stage
        }
    }

    MessageBar {
        anchors.fill: parent
        page: navigator.currentItem
        z: 100
    }
}
