import QtQuick
import Qarn

// The rounded card of every list, tile and result panel. It leans toward the pointer while
// pressed (whether or not it reacts to taps); `tapped()` fires on a completed tap. A card that
// acts as a button says so with `actsAsButton` and names itself (`Accessible.name`): it then
// takes the keyboard focus, and Space or Enter tap it.
//
//     Card3D { padding: 16; actsAsButton: true; Accessible.name: title; onTapped: …; ColumnLayout { … } }
Item {
    id: card
    default property alias content: inner.data
    property real padding: 16
    property bool highlighted: false
    property color fillColor: "transparent" // transparent: the white gradient
    readonly property bool pressed: area.pressed
    property bool actsAsButton: false
    signal tapped()

    activeFocusOnTab: actsAsButton
    Accessible.role: actsAsButton ? Accessible.Button : Accessible.Grouping
    Accessible.focusable: actsAsButton
    Accessible.onPressAction: if (actsAsButton) card.tapped()

    implicitWidth: inner.childrenRect.width + 2 * padding
    implicitHeight: inner.childrenRect.height + 2 * padding

    property point pressPos
    property size measured
    readonly property vector3d target: CardTilt.tilt(area.pressed, pressPos.x, pressPos.y, measured.width, measured.height)
    property real rx: target.x
    property real ry: target.y
    property real lift: target.z
    Behavior on rx { NumberAnimation { duration: 180; easing.type: Easing.OutCubic } }
    Behavior on ry { NumberAnimation { duration: 180; easing.type: Easing.OutCubic } }
    Behavior on lift { NumberAnimation { duration: 180; easing.type: Easing.OutCubic } }

    Item {
        id: body
        anchors.fill: parent
        transform: Matrix4x4 { matrix: CardTilt.matrix(card.rx, card.ry, card.lift, card.width, card.height) }

        readonly property color inkShadow: Qt.rgba(0.078, 0.157, 0.235, 1)
        // Three shadows: a close one, a deep one that grows while pressed, a green glow.
        RectGlow {
            x: 0; y: 2; width: card.width; height: card.height
            glowRadius: 2; cornerRadius: 22 + glowRadius
            color: Qt.rgba(0.078, 0.157, 0.235, 0.06)
        }
        RectGlow {
            readonly property real inset: -10
            x: -inset; y: (area.pressed ? 20 : 14) - inset
            width: card.width + 2 * inset; height: card.height + 2 * inset
            glowRadius: (area.pressed ? 34 : 26) / 2; cornerRadius: 22 + glowRadius
            color: Qt.rgba(0.078, 0.157, 0.235, area.pressed ? 0.24 : 0.18)
            Behavior on y { NumberAnimation { duration: 180; easing.type: Easing.OutCubic } }
            Behavior on glowRadius { NumberAnimation { duration: 180; easing.type: Easing.OutCubic } }
        }
        RectGlow {
            readonly property real inset: -30
            x: -inset; y: 34 - inset
            width: Math.max(0, card.width + 2 * inset); height: Math.max(0, card.height + 2 * inset)
            glowRadius: 25; cornerRadius: 22 + glowRadius
            color: Qt.rgba(0.043, 0.659, 0.561, 0.28)
        }
        Rectangle {
            anchors.fill: parent
            radius: 22
            color: card.fillColor
            gradient: card.fillColor.a > 0 ? null : whiteGradient
            border.width: card.highlighted ? 2.2 : 1.2
            border.color: card.highlighted ? Theme.brand : Qt.rgba(1, 1, 1, 0.9)
            Behavior on border.width { NumberAnimation { duration: 180; easing.type: Easing.OutCubic } }
        }
        Gradient {
            id: whiteGradient
            GradientStop { position: 0; color: "white" }
            GradientStop { position: 1; color: Theme.cardLight }
        }
        MouseArea {
            id: area
            anchors.fill: parent
            onPressed: (mouse) => {
                if (card.width > 0)
                    card.measured = Qt.size(card.width, card.height)
                card.pressPos = Qt.point(mouse.x, mouse.y)
            }
            onClicked: card.tapped()
        }
        Item {
            id: inner
            anchors.fill: parent
            anchors.margins: card.padding
        }
        FocusRing {
            shown: card.activeFocus
            radius: 22 + gap
        }
    }
}
