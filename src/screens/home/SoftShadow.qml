import QtQuick
import QtQuick.Shapes

// A blurred circular shadow: a disc of `diameter` (after spread) whose edge fades over `blur`,
// drawn as one radial gradient so it costs nothing per frame.
Shape {
    id: shadow
    property real diameter: 200
    property real blur: 20
    property color color: "black"
    readonly property real outer: diameter / 2 + blur / 2
    width: 2 * outer
    height: 2 * outer
    ShapePath {
        strokeColor: "transparent"
        fillGradient: RadialGradient {
            centerX: shadow.outer; centerY: shadow.outer
            centerRadius: shadow.outer
            focalX: centerX; focalY: centerY
            GradientStop { position: 0; color: shadow.color }
            GradientStop {
                position: Math.max(0, (shadow.diameter / 2 - shadow.blur / 2) / shadow.outer)
                color: shadow.color
            }
            GradientStop { position: 1; color: Qt.rgba(shadow.color.r, shadow.color.g, shadow.color.b, 0) }
        }
        PathAngleArc {
            centerX: shadow.outer; centerY: shadow.outer
            radiusX: shadow.outer; radiusY: shadow.outer
            startAngle: 0; sweepAngle: 360
        }
    }
}
