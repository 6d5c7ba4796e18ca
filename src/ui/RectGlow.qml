import QtQuick

// A soft glow around the rectangle of the item (a card's or a tile's shadow): `glowRadius` pixels
// wide beyond its edges, in `color`, with rounded corners of `cornerRadius`; `spread` (0 to 1)
// strengthens it near the edges. One shader of our own: the effects module's glow looks the same
// but loads that module's shader compiler (glslang) into the program, some 8 MB on the home tab.
//
//     RectGlow { anchors.fill: card; glowRadius: 12; cornerRadius: 34; color: "#30000000" }
Item {
    id: glow
    property real glowRadius: 0
    property real spread: 0
    property color color: "white"
    property real cornerRadius: glowRadius

    ShaderEffect {
        readonly property real inverseSpread: 1 - glow.spread
        readonly property real radius: Math.max(0, Math.min(glow.cornerRadius,
            Math.min(glow.width, glow.height) / 2 + glow.glowRadius))
        property color color: glow.color
        property real relativeSizeX: (inverseSpread * inverseSpread * glow.glowRadius + radius * 2) / width
        property real relativeSizeY: relativeSizeX * (width / height)
        property real spread: glow.spread / 2

        x: (glow.width - width) / 2
        y: (glow.height - height) / 2
        width: glow.width + glow.glowRadius * 2 + radius * 2
        height: glow.height + glow.glowRadius * 2 + radius * 2
        fragmentShader: "qrc:/shaders/rect_glow.frag.qsb"
    }
}
