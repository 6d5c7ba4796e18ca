import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Qarn

// The layout of the status screens: a column only as tall as it needs, centred and scrollable, on
// the animated page frame without a title bar.
QScaffold {
    id: page
    default property alias items: column.data
    animate: true

    Flickable {
        anchors.fill: parent
        contentWidth: width
        contentHeight: Math.max(height, column.implicitHeight + 48)
        boundsBehavior: Flickable.StopAtBounds
        ScrollIndicator.vertical: ScrollIndicator {}

        ColumnLayout {
            id: column
            width: Math.min(parent.width - 48, 420)
            anchors.horizontalCenter: parent.horizontalCenter
            y: Math.max(24, (parent.height - implicitHeight) / 2)
            spacing: 14
        }
    }
}
