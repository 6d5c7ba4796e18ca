import QtQuick
import QtQuick.Shapes
import QtQuick.Controls
import Qarn

// A determinate ring with rounded ends over a light track, the percentage in its centre.
Item {
    id: ring
    property real fraction: 0
    property color color: "#0BA88F"
    property string text
    width: 66
    height: 66

    Shape {
        anchors.fill: parent
        layer.enabled: true
        layer.samples: 4
        ShapePath {
            strokeColor: "#DCE7EE"
            strokeWidth: 7
            fillColor: "transparent"
            PathAngleArc {
                centerX: 33; centerY: 33; radiusX: 29.5; radiusY: 29.5
                startAngle: 0; sweepAngle: 360
            }
        }
        ShapePath {
            strokeColor: ring.fraction > 0 ? ring.color : "transparent"
            strokeWidth: 7
            fillColor: "transparent"
            capStyle: ShapePath.RoundCap
            PathAngleArc {
                centerX: 33; centerY: 33; radiusX: 29.5; radiusY: 29.5
                startAngle: -90; sweepAngle: 360 * ring.fraction
            }
        }
    }
    Label {
        objectName: "quotaPercent"
        anchors.centerIn: parent
        text: ring.text
        font: Theme.headline(15)
        color: Theme.ink
        lineHeight: 1
        LayoutMirroring.enabled: false
    }
}
