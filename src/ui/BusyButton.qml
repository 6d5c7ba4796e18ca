import QtQuick
import Qarn

// The main action button of a form. `task` (the action) is called on press and may return a promise (a
// QCoro task or a JS Promise); while it runs the button shows a spinner and ignores presses.
//
//     BusyButton { label: Tr.t("login"); iconName: "login"; task: () => AuthController.login() }
FilledButton {
    id: control
    property var task
    readonly property alias busy: runner.busy

    showBusy: runner.busy
    onClicked: runner.run(control.task)

    BusyRunner {
        id: runner
    }
}
