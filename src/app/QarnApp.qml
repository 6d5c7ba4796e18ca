import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Qarn

// The root view: the window, the look, the language's direction, the root navigator with the
// stage screen as its only page, and the message bar every page shares.
//
// Pages above the stage screen: `ApplicationWindow.window.navigator.push(url or component, props)`;
// they are all closed (with every open popup) when AppState asks to close pages.
ApplicationWindow {
    id: window
    objectName: "qarnApp"
    title: "QarnVPN"
    width: 420
    height: 860
    // The host shows the window once it is placed (main.cpp).
    visible: false
    color: Theme.bgMiddle

    property alias navigator: navigator

    font.family: Theme.fontFamily
    font.pixelSize: 14
    locale: Qt.locale(Tr.language)
    Material.theme: Material.Light
    Material.primary: Theme.brand
    Material.accent: Theme.brand
    Material.foreground: Theme.ink

    // Arabic lays the whole interface out right to left, popups included.
    LayoutMirroring.enabled: Tr.language === "ar"
    LayoutMirroring.childrenInherit: true

    function closePages() {
        navigator.pop(null, StackView.Immediate)
        Popups.closeAll(window)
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
        z: 100
    }

    Connections {
        target: AppState
        ignoreUnknownSignals: true
        function onClosePagesRequested() { window.closePages() }
    }
}
