import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Qarn

// Confirm the e-mail address with the six-digit code the service sent. A correct code moves the
// stage on (AppState), and the root replaces this screen.
QScaffold {
    id: screen
    objectName: "verifyScreen"
    animate: true

    readonly property VerifyController controller: VerifyController { id: verify }

    Flickable {
        anchors.fill: parent
        contentWidth: width
        contentHeight: Math.max(height, column.implicitHeight + 48)
        boundsBehavior: Flickable.StopAtBounds
        ScrollIndicator.vertical: ScrollIndicator {}

        ColumnLayout {
            id: column
            width: Math.min(parent.width - 44, 440)
            anchors.horizontalCenter: parent.horizontalCenter
            y: Math.max(24, (parent.height - implicitHeight) / 2)
            spacing: 12

            IconCube {
                icon: "mark_email_unread"
                background: "#D7F5EC"
                iconColor: Theme.darkTeal
                size: 76
                Layout.alignment: Qt.AlignHCenter
                Layout.bottomMargin: 8
            }
            Headline {
                size: 26
                text: Tr.t("verify_title")
                horizontalAlignment: Text.AlignHCenter
                Layout.fillWidth: true
            }
            Label {
                text: Tr.t("verify_body")
                color: Theme.muted
                font.pixelSize: 15
                wrapMode: Text.Wrap
                horizontalAlignment: Text.AlignHCenter
                Layout.fillWidth: true
            }
            Label {
                objectName: "verifyEmail"
                text: verify.email
                font.bold: true
                font.pixelSize: 16
                color: Theme.ink
                // An address reads left to right in every language.
                textFormat: Text.PlainText
                horizontalAlignment: Text.AlignHCenter
                LayoutMirroring.enabled: false
                elide: Text.ElideMiddle
                Layout.fillWidth: true
            }
            Label {
                text: Tr.t("verify_spam_hint")
                color: Theme.muted
                font.pixelSize: 13
                wrapMode: Text.Wrap
                horizontalAlignment: Text.AlignHCenter
                Layout.fillWidth: true
            }

            Rectangle {
                Layout.fillWidth: true
                Layout.topMargin: 8
                implicitHeight: 68
                radius: 14
                color: Qt.rgba(1, 1, 1, 0.92)
                border.width: codeField.activeFocus ? 2 : 1
                border.color: codeField.activeFocus ? Theme.brand : Theme.line
                LayoutMirroring.enabled: false
                LayoutMirroring.childrenInherit: true

                TextField {
                    id: codeField
                    objectName: "codeField"
                    anchors.fill: parent
                    anchors.margins: 4
                    background: Item {}
                    focus: true
                    text: verify.code
                    onTextChanged: verify.code = text
                    placeholderText: "••••••"
                    placeholderTextColor: Theme.line
                    horizontalAlignment: Text.AlignHCenter
                    verticalAlignment: Text.AlignVCenter
                    font.pixelSize: 30
                    font.bold: true
                    font.letterSpacing: 12
                    color: Theme.ink
                    inputMethodHints: Qt.ImhDigitsOnly
                    onAccepted: verify.verifyFromKeyboard()
                    Accessible.name: Tr.t("code")
                }
                FocusRing {
                    shown: codeField.activeFocus
                    radius: 14 + gap
                }
            }

            BusyButton {
                objectName: "verifyButton"
                label: Tr.t("verify")
                iconName: "verified"
                task: () => verify.verifyTask()
                Layout.fillWidth: true
                Layout.topMargin: 6
            }

            Button {
                objectName: "resendButton"
                flat: true
                font.capitalization: Font.MixedCase
                enabled: verify.canResend
                text: verify.canResend ? Tr.t("resend_code")
                                       : Tr.t("resend_in", { s: String(verify.secondsLeft) })
                Material.foreground: Theme.darkTeal
                Layout.alignment: Qt.AlignHCenter
                onClicked: verify.resendNow()
            }
            Button {
                objectName: "otherEmailButton"
                flat: true
                font.capitalization: Font.MixedCase
                text: Tr.t("use_other_email")
                Material.foreground: Theme.muted
                Layout.alignment: Qt.AlignHCenter
                Layout.topMargin: -8
                onClicked: verify.useOtherEmail()
            }
        }
    }
}
