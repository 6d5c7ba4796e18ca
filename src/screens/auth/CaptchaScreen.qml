import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Qarn

// The robot check before a registration. The web view (in a program of its own) exists only
// while this page does; the page reports once, through `finished`, whether it closes with a token
// or without one.
QScaffold {
    id: page
    objectName: "captchaScreen"
    title: Tr.t("captcha_title")
    animate: false

    signal finished(bool hasToken, string token)
    property bool reported: false

    function report(hasToken, token) {
        if (reported)
            return
        reported = true
        finished(hasToken, token)
    }

    readonly property CaptchaController controller: CaptchaController {
        id: captcha
        onTokenReady: (token) => {
            page.report(true, token)
            const nav = page.StackView.view
            if (nav && nav.currentItem === page)
                nav.pop()
        }
    }

    Component.onDestruction: report(false, "")

    ColumnLayout {
        anchors.fill: parent
        anchors.leftMargin: 16
        anchors.rightMargin: 16
        anchors.bottomMargin: 24
        spacing: 14

        Label {
            text: Tr.t("captcha_hint")
            color: Theme.muted
            font.pixelSize: 15
            wrapMode: Text.Wrap
            horizontalAlignment: Text.AlignHCenter
            Layout.fillWidth: true
            Layout.topMargin: 4
        }

        Item {
            Layout.fillWidth: true
            Layout.fillHeight: true

        RectGlow {
            anchors.fill: card
            anchors.topMargin: 10
            glowRadius: 14
            spread: 0
            cornerRadius: 22 + glowRadius
            color: Qt.rgba(0.078, 0.157, 0.235, 0.14)
        }

        Rectangle {
            id: card
            objectName: "captchaCard"
            anchors.fill: parent
            radius: 22
            color: "white"
            clip: true

            // The page's own program draws the web view here once it has loaded; until then
            // the spinner shows.
            CaptchaWebHost {
                id: web
                objectName: "captchaWebHost"
                anchors.fill: parent
                // A native window is square: inset so that its corners stay inside the card's
                // rounded ones (radius × (1 − 1/√2)).
                anchors.margins: Math.ceil(card.radius * (1 - Math.SQRT1_2))
                controller: captcha
                visible: !captcha.failed
                reservedBottom: MessageHost.coveredHeight
                Accessible.role: Accessible.Grouping
                Accessible.name: Tr.t("captcha_title")
                FocusRing { radius: 6 }
            }

            // The page's program failed or ended: the message bar says why, this starts it again.
            FilledButton {
                objectName: "captchaRetry"
                visible: captcha.failed
                anchors.centerIn: parent
                width: Math.min(parent.width - 48, 240)
                iconName: "refresh"
                label: Tr.t("retry")
                onClicked: captcha.retry()
            }

            BusyIndicator {
                objectName: "captchaSpinner"
                anchors.centerIn: parent
                running: captcha.loading
                visible: captcha.loading
                Material.accent: Theme.brand
            }
        }
        }
    }
}
