import QtQuick
import QtQuick.Controls
import Qarn

// A heading or large figure: "Baloo", weight 800, line height 1.25, ink.
Label {
    property real size: 24
    font: Theme.headline(size)
    color: Theme.ink
    lineHeight: 1.25
    wrapMode: Text.Wrap
    // Headings also show names the service sends (a plan's name): never read as markup.
    textFormat: Text.PlainText
}
