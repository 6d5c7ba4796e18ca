import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Qarn

// Sign in or create an account. The screen never moves on by itself: AppState changes the stage
// after a successful sign-in or registration and the root replaces the screen.
QScaffold {
    id: screen
    objectName: "authScreen"
    animate: true

    readonly property AuthController controller: AuthController {
        id: auth
        onCaptchaRequested: screen.openCaptcha()
        onFocusReleased: screen.forceActiveFocus()
    }

    function navigator() { return Window.window ? Window.window.navigator : null }

    function openCaptcha() {
        const nav = navigator()
        const page = nav ? nav.push(captchaPage) : null
        if (!page) {
            auth.captchaClosed(false, "")
            return
        }
        page.finished.connect((hasToken, token) => auth.captchaClosed(hasToken, token))
    }

    function openForgot() {
        const nav = navigator()
        if (nav)
            nav.push(forgotPage, { initialEmail: auth.email })
    }

    Component { id: captchaPage; CaptchaScreen {} }
    Component { id: forgotPage; ForgotScreen {} }

    Component.onCompleted: auth.start()

    // The two-segment mode switch.
    component Tabs: Rectangle {
        id: tabs
        property bool value
        signal picked(bool value)
        implicitHeight: 48
        radius: 16
        color: Qt.rgba(1, 1, 1, 0.75)
        border.width: 1
        border.color: Theme.line
        Accessible.role: Accessible.PageTabList

        RowLayout {
            anchors.fill: parent
            anchors.margins: 4
            spacing: 4
            Repeater {
                model: [{ value: false, key: "login" }, { value: true, key: "create_account" }]
                delegate: Rectangle {
                    id: segment
                    required property var modelData
                    readonly property bool selected: modelData.value === tabs.value
                    objectName: modelData.value ? "tabRegister" : "tabLogin"
                    Layout.fillWidth: true
                    Layout.fillHeight: true
                    Layout.preferredWidth: 1
                    radius: 12
                    color: selected ? Theme.brand : "transparent"
                    Behavior on color { ColorAnimation { duration: 200 } }
                    activeFocusOnTab: true
                    Accessible.role: Accessible.PageTab
                    Accessible.name: Tr.t(modelData.key)
                    Accessible.selectable: true
                    Accessible.selected: selected
                    Accessible.focusable: true
                    Accessible.onPressAction: if (!selected) tabs.picked(modelData.value)
                    FocusRing {
                        radius: 12 + gap
                    }
                    Label {
                        anchors.centerIn: parent
                        text: Tr.t(segment.modelData.key)
                        font.bold: true
                        font.pixelSize: 15
                        color: segment.selected ? "white" : Theme.ink
                        Behavior on color { ColorAnimation { duration: 200 } }
                        Accessible.ignored: true
                    }
                    TapHandler {
                        onTapped: {
                            if (!segment.selected)
                                tabs.picked(segment.modelData.value)
                        }
                    }
                }
            }
        }
    }

    Flickable {
        id: flick
        anchors.fill: parent
        contentWidth: width
        contentHeight: form.implicitHeight + 48
        boundsBehavior: Flickable.StopAtBounds
        ScrollIndicator.vertical: ScrollIndicator {}

        ColumnLayout {
            id: form
            width: Math.min(parent.width - 44, 440)
            anchors.horizontalCenter: parent.horizontalCenter
            y: 16
            spacing: 14

            LanguageChips {
                Layout.alignment: Qt.AlignRight
            }
            Logo {
                size: 110
                Layout.alignment: Qt.AlignHCenter
            }
            Headline {
                objectName: "authTitle"
                size: 28
                text: auth.registering ? Tr.t("register_title") : Tr.t("login_title")
                horizontalAlignment: Text.AlignHCenter
                Layout.fillWidth: true
            }
            Label {
                text: Tr.t("auth_subtitle")
                color: Theme.muted
                font.pixelSize: 15
                wrapMode: Text.Wrap
                horizontalAlignment: Text.AlignHCenter
                Layout.fillWidth: true
                Layout.topMargin: -8
            }

            Rectangle {
                objectName: "sessionNotice"
                visible: auth.noticeShown
                Layout.fillWidth: true
                implicitHeight: noticeRow.implicitHeight + 24
                radius: 14
                color: "#FFF4DC"
                border.width: 1
                border.color: "#F5D58A"
                RowLayout {
                    id: noticeRow
                    anchors.fill: parent
                    anchors.margins: 12
                    spacing: 10
                    Icon {
                        name: "info"
                        size: 22
                        color: Theme.jitterAmber
                        Layout.alignment: Qt.AlignTop
                    }
                    Label {
                        text: auth.noticeText
                        textFormat: Text.PlainText
                        color: Theme.ink
                        wrapMode: Text.Wrap
                        horizontalAlignment: Text.AlignLeft
                        Layout.fillWidth: true
                    }
                }
            }

            Tabs {
                objectName: "authTabs"
                value: auth.registering
                onPicked: (v) => auth.registering = v
                Layout.fillWidth: true
            }

            AuthTextField {
                id: emailField
                objectName: "emailField"
                label: Tr.t("email")
                leadingIcon: "alternate_email"
                text: auth.email
                onTextChanged: auth.email = text
                input.inputMethodHints: Qt.ImhEmailCharactersOnly | Qt.ImhNoAutoUppercase
                errorText: auth.emailError !== "" ? Tr.t(auth.emailError) : ""
                // Only the password field sends the form; Enter elsewhere moves on.
                onAccepted: focusNext()
                Layout.fillWidth: true
            }
            AuthTextField {
                objectName: "emailConfirmField"
                visible: auth.registering
                label: Tr.t("email_confirm")
                leadingIcon: "alternate_email"
                text: auth.emailConfirm
                onTextChanged: auth.emailConfirm = text
                input.inputMethodHints: Qt.ImhEmailCharactersOnly | Qt.ImhNoAutoUppercase
                errorText: auth.confirmError !== "" ? Tr.t(auth.confirmError) : ""
                onAccepted: focusNext()
                Layout.fillWidth: true
            }
            AuthTextField {
                objectName: "passwordField"
                label: Tr.t("password")
                leadingIcon: "lock"
                trailingIcon: auth.passwordShown ? "visibility_off" : "visibility"
                trailingName: auth.passwordShown ? Tr.t("hide_password") : Tr.t("show_password")
                secret: !auth.passwordShown
                text: auth.password
                onTextChanged: auth.password = text
                input.inputMethodHints: Qt.ImhSensitiveData | Qt.ImhNoPredictiveText
                errorText: auth.passwordError !== "" ? Tr.t(auth.passwordError) : ""
                onTrailingClicked: auth.passwordShown = !auth.passwordShown
                onAccepted: auth.submitFromKeyboard()
                Layout.fillWidth: true
            }

            CheckBox {
                objectName: "rememberBox"
                text: Tr.t("remember_me")
                checked: auth.remember
                onToggled: auth.remember = checked
                Material.accent: Theme.brand
                font.pixelSize: 15
                Layout.topMargin: -8
                Layout.bottomMargin: -8
                Layout.leftMargin: -8
            }

            Button {
                objectName: "inviteButton"
                visible: auth.registering && !auth.inviteFieldShown
                flat: true
                font.capitalization: Font.MixedCase
                Layout.alignment: Qt.AlignLeft
                Material.foreground: Theme.darkTeal
                Accessible.name: Tr.t("have_invite_code")
                contentItem: RowLayout {
                    spacing: 6
                    Icon { name: "card_giftcard"; size: 20; color: Theme.darkTeal }
                    Label {
                        text: Tr.t("have_invite_code")
                        color: Theme.darkTeal
                        font.weight: Font.DemiBold
                    }
                }
                onClicked: auth.inviteFieldShown = true
            }
            AuthTextField {
                objectName: "inviteField"
                visible: auth.registering && auth.inviteFieldShown
                label: Tr.t("invite_code_optional")
                leadingIcon: "card_giftcard"
                text: auth.inviteCode
                onTextChanged: auth.inviteCode = text
                input.inputMethodHints: Qt.ImhUppercaseOnly | Qt.ImhNoPredictiveText
                onAccepted: focusNext()
                Layout.fillWidth: true
            }

            Button {
                objectName: "forgotButton"
                visible: !auth.registering
                flat: true
                font.capitalization: Font.MixedCase
                text: Tr.t("forgot_password")
                Material.foreground: Theme.darkTeal
                Layout.alignment: Qt.AlignRight
                Layout.topMargin: -10
                onClicked: screen.openForgot()
            }

            BusyButton {
                objectName: "submitButton"
                label: auth.registering ? Tr.t("create_account") : Tr.t("login")
                iconName: auth.registering ? "person_add" : "login"
                task: () => auth.submitTask()
                Layout.fillWidth: true
            }

            Label {
                id: agreeLine
                objectName: "agreeLine"
                // The link that has the keyboard focus, drawn in ink inside the ring.
                readonly property string focusedLink: !KeyboardFocus.fromKeyboard ? ""
                                                    : termsStop.activeFocus ? "terms"
                                                    : privacyStop.activeFocus ? "privacy" : ""
                function link(key) {
                    const label = "<b>" + Tr.t(key) + "</b>"
                    const shown = focusedLink === key ? "<font color=\"" + Theme.ink + "\">" + label + "</font>"
                                                      : label
                    return "<a href=\"" + key + "\">" + shown + "</a>"
                }
                visible: auth.registering
                textFormat: Text.StyledText
                text: Tr.t("agree_prefix") + link("terms") + " " + Tr.t("and") + " " + link("privacy")
                linkColor: Theme.darkTeal
                color: Theme.muted
                font.pixelSize: 12
                wrapMode: Text.Wrap
                horizontalAlignment: Text.AlignHCenter
                Layout.fillWidth: true
                onLinkActivated: (link) => link === "terms" ? auth.openTerms() : auth.openPrivacy()
                HoverHandler { cursorShape: parent.hoveredLink ? Qt.PointingHandCursor : Qt.ArrowCursor }

                // Qt 6.4 gives the links inside a text no keyboard focus: each link is a stop of
                // its own over the line, read as a link by its name; Enter or Space opens it.
                component LinkStop: Item {
                    required property string key
                    signal opened()
                    anchors.fill: parent
                    activeFocusOnTab: true
                    Accessible.role: Accessible.Link
                    Accessible.name: Tr.t(key)
                    Accessible.focusable: true
                    Accessible.onPressAction: opened()
                }
                LinkStop {
                    id: termsStop
                    objectName: "termsLink"
                    key: "terms"
                    onOpened: auth.openTerms()
                }
                LinkStop {
                    id: privacyStop
                    objectName: "privacyLink"
                    key: "privacy"
                    onOpened: auth.openPrivacy()
                }
                FocusRing {
                    shown: termsStop.activeFocus || privacyStop.activeFocus
                    radius: 6
                }
            }
        }
    }
}
