import QtQuick
import QtQuick.Controls
import Qarn

// The screen of the current stage. A new stage cross-fades from the old screen to a freshly built
// one over 300 ms; the same stage again keeps the screen as it is.
StackView {
    id: stages
    objectName: "stageSwitch"
    // An AppState.Stage value; the root binds it to AppState.stage.
    property int stage: AppState.Loading
    property int shownStage: -1

    function show() {
        if (stage === shownStage && depth > 0)
            return
        shownStage = stage
        const url = Screens.urlFor(stage)
        if (depth === 0)
            push(url, {}, StackView.Immediate)
        else
            replace(url, {}, StackView.ReplaceTransition)
    }
    onStageChanged: show()
    Component.onCompleted: show()

    replaceEnter: Transition {
        NumberAnimation { property: "opacity"; from: 0; to: 1; duration: 300 }
    }
    replaceExit: Transition {
        NumberAnimation { property: "opacity"; from: 1; to: 0; duration: 300 }
    }
}
