import QtQuick
import Qarn

// The root view: the window, the language's direction, and the program's content. The splash is
// plain Qt Quick and makes the first frame on its own; the controls and everything built on them
// (AppContent) load after that frame, in the background, and take over once they are ready.
//
// Pages above the stage screen: `Window.window.navigator.push(url or component, props)`; they
// are all closed (with every open popup) when AppState asks to close pages.
Window {
    id: window
    objectName: "qarnApp"
    title: "QarnVPN"
    width: 420
    height: 860
    // The host shows the window once it is placed (main.cpp).
    visible: false
    color: Theme.bgMiddle

    readonly property Item navigator: content.item ? content.item.navigator : null

    // Arabic lays the whole interface out right to left, popups included.
    LayoutMirroring.enabled: Tr.language === "ar"
    LayoutMirroring.childrenInherit: true

    // Before any control exists, so that every button's accessible interface is seen made.
    Component.onCompleted: KeyboardFocus.watchAssistantActions()

    function closePages() {
        if (content.item)
            content.item.closePages()
    }

    SplashScreen {
        anchors.fill: parent
        visible: content.status !== Loader.Ready
    }

    Loader {
        id: content
        objectName: "appContent"
        anchors.fill: parent
        focus: true
        asynchronous: true
        active: firstFrame.shown
        source: "AppContent.qml"
    }

    FirstFrame {
        id: firstFrame
        window: window
    }

    Connections {
        target: AppState
        ignoreUnknownSignals: true
        function onClosePagesRequested() { window.closePages() }
    }
}
