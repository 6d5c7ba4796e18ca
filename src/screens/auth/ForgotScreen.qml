import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Qarn

// Set a new password with a code sent by e-mail: step 1 asks for the code, step 2 uses it. A
// successful change closes the page, back to the sign-in screen.
QScaffold {
    id: page
    objectName: "forgotScreen"
    title: Tr.t("forgot_password")
    animate: true

    property string initialEmail

    readonly property ForgotController controller: ForgotController {
        id: forgot
        onDone: {
            const nav = page.StackView.view
            if (nav && nav.currentItem === page)
                nav.pop()
        }
    }
    Component.onCompleted: forgot.email = initialEmail

    Flickable {
        anchors.fill: parent
        contentWidth: width
        contentHeight: column.implicitHeight + 48
        boundsBehavior: Flickable.StopAtBounds
        ScrollIndicator.vertical: ScrollIndicator {}

        ColumnLayout {
            id: column
            width: Math.min(parent.width - 44, 440)
            anchors.horizontalCenter: parent.horizontalCenter
            y: 16
            spacing: 16

            IconCube {
                icon: "key"
                background: "#FFE9B8"
                iconColor: Theme.jitterAmber
                size: 70
                Layout.alignment: Qt.AlignHCenter
                Layout.bottomMargin: 4
            }
            Label {
                objectName: "stepText"
                text: forgot.codeSent ? Tr.t("reset_step2") : Tr.t("reset_step1")
                color: Theme.muted
                font.pixelSize: 15
                wrapMode: Text.Wrap
                horizontalAlignment: Text.AlignHCenter
                Layout.fillWidth: true
            }
            AuthTextField {
                objectName: "resetEmailField"
                label: Tr.t("email")
                leadingIcon: "alternate_email"
                leftToRight: true
                enabled: !forgot.codeSent
                text: forgot.email
                onTextChanged: forgot.email = text
                input.inputMethodHints: Qt.ImhEmailCharactersOnly | Qt.ImhNoAutoUppercase
                onAccepted: mainButton.clicked()
                Layout.fillWidth: true
            }
            AuthTextField {
                objectName: "resetCodeField"
                visible: forgot.codeSent
                label: Tr.t("code")
                leadingIcon: "pin"
                leftToRight: true
                text: forgot.code
                onTextChanged: forgot.code = text
                input.inputMethodHints: Qt.ImhDigitsOnly
                onAccepted: mainButton.clicked()
                Layout.fillWidth: true
            }
            AuthTextField {
                objectName: "newPasswordField"
                visible: forgot.codeSent
                label: Tr.t("new_password")
                leadingIcon: "lock_reset"
                leftToRight: true
                secret: true
                text: forgot.newPassword
                onTextChanged: forgot.newPassword = text
                input.inputMethodHints: Qt.ImhSensitiveData | Qt.ImhNoPredictiveText
                onAccepted: mainButton.clicked()
                Layout.fillWidth: true
            }
            BusyButton {
                id: mainButton
                objectName: "resetMainButton"
                label: forgot.codeSent ? Tr.t("change_password") : Tr.t("send_code")
                task: () => forgot.codeSent ? forgot.resetTask() : forgot.sendTask()
                Layout.fillWidth: true
            }
            Button {
                objectName: "resetResendButton"
                visible: forgot.codeSent
                flat: true
                font.capitalization: Font.MixedCase
                text: Tr.t("resend_code")
                Material.foreground: Theme.darkTeal
                Layout.alignment: Qt.AlignHCenter
                onClicked: forgot.sendAgain()
            }
        }
    }
}
