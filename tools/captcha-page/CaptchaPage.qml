import QtQuick
import QtWebEngine
import QtWebChannel
import QarnCaptchaPage

// The captcha page's web view, the whole window of this program; what happens in it goes to the
// relay.
WebEngineView {
    id: view
    required property PageRelay controller

    readonly property CaptchaBridge bridge: CaptchaBridge {
        WebChannel.id: "qarnHost"
        onMessage: (text) => view.controller.handle(text, view.url)
    }

    backgroundColor: "transparent"
    webChannel: WebChannel { registeredObjects: [view.bridge] }

    onLoadingChanged: (request) => {
        if (request.status === WebEngineView.LoadStartedStatus)
            controller.navigationStarted()
        else if (request.status === WebEngineView.LoadSucceededStatus)
            controller.loadFinished(true)
        else if (request.status === WebEngineView.LoadFailedStatus)
            controller.loadFinished(false)
    }
    onRenderProcessTerminated: (status, exitCode) => {
        if (status !== WebEngineView.NormalTerminationStatus)
            controller.engineFailed()
    }

    Connections {
        target: view.controller
        function onReloadRequested() { view.reload() }
    }

    // Qt 6.4 only takes scripts made by WebEngine.script() and inserted one by one; the address is
    // set afterwards so that the very first document already gets the bridge.
    Component.onCompleted: {
        const script = WebEngine.script()
        script.name = "qarn-bridge"
        script.sourceCode = bridge.script
        script.injectionPoint = WebEngineScript.DocumentCreation
        script.worldId = WebEngineScript.MainWorld
        script.runsOnSubFrames = false
        userScripts.insert(script)
        url = controller.pageUrl
        controller.viewStarted()
    }
}
