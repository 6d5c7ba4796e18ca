import QtQuick
import QtQuick.Controls
import Qarn

// The three-chip language switcher of the sign-in screen and the settings tab. The chip of the
// current language is filled dark; a tap switches the whole interface.
Rectangle {
    id: chips
    objectName: "languageChips"
    implicitWidth: row.implicitWidth + 8
    implicitHeight: row.implicitHeight + 8
    radius: height / 2
    color: Qt.rgba(1, 1, 1, 0.7)
    border.width: 1
    border.color: Qt.rgba(1, 1, 1, 0.9)
    Accessible.role: Accessible.Grouping
    Accessible.name: Tr.t("language")

    Row {
        id: row
        anchors.centerIn: parent
        spacing: 2

        Repeater {
            model: LanguageChoice.chips
            delegate: Rectangle {
                id: chip
                required property var modelData
                readonly property bool current: Tr.language === modelData.code
                objectName: "languageChip_" + modelData.code
                width: Math.max(40, chipLabel.implicitWidth + 22)
                height: 32
                radius: 16
                color: current ? Theme.ink : "transparent"
                Behavior on color { ColorAnimation { duration: 200 } }
                activeFocusOnTab: true
                // The chip shows a short mark; a screen reader gets the language's name.
                Accessible.role: Accessible.RadioButton
                Accessible.name: Tr.t("language_" + modelData.code)
                Accessible.checkable: true
                Accessible.checked: current
                Accessible.focusable: true
                Accessible.onPressAction: LanguageChoice.choose(chip.modelData.code)
                // A screen reader toggles a radio button rather than pressing it.
                Accessible.onToggleAction: LanguageChoice.choose(chip.modelData.code)

                Label {
                    id: chipLabel
                    anchors.centerIn: parent
                    text: chip.modelData.label
                    font.pixelSize: 13
                    font.bold: true
                    color: chip.current ? "white" : Theme.muted
                    Behavior on color { ColorAnimation { duration: 200 } }
                    Accessible.ignored: true
                }
                FocusRing {
                    radius: 16 + gap
                }
                TapHandler {
                    onTapped: LanguageChoice.choose(chip.modelData.code)
                }
            }
        }
    }
}
