import QtQuick
import QtQuick.Shapes

// An indeterminate circular progress ring of any size, stroke and colour.
Item {
    id: spinner
    property color color: "white"
    property real strokeWidth: 3
    property bool running: visible
    implicitWidth: 48
    implicitHeight: 48

    Shape {
        id: arc
        anchors.fill: parent
        // Drawn once into a multisampled layer; the animation only turns the texture.
        layer.enabled: true
        layer.samples: 4
        layer.smooth: true
        ShapePath {
            strokeColor: spinner.color
            strokeWidth: spinner.strokeWidth
            fillColor: "transparent"
            capStyle: ShapePath.RoundCap
            PathAngleArc {
                centerX: spinner.width / 2
                centerY: spinner.height / 2
                radiusX: (spinner.width - spinner.strokeWidth) / 2
                radiusY: radiusX
                startAngle: -90
                sweepAngle: 270
            }
        }
        RotationAnimator on rotation {
            from: 0
            to: 360
            duration: 1100
            loops: Animation.Infinite
            running: spinner.running
        }
    }
}
