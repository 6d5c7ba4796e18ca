import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Qarn

// The frame of every page: the animated background, a title bar only when `title` is set, the
// content, and an optional bar along the bottom (`bottomBar`).
//
//     QScaffold { title: Tr.t("devices_title"); animate: true; ColumnLayout { … } }
Page {
    id: page
    property bool animate: true
    property alias bottomBar: page.footer

    padding: 0
    // Qt gives a page the role of a tab, which a screen reader reads out: named by its title, or
    // by the product where it has none.
    Accessible.name: title !== "" ? title : "QarnVPN"
    // A page above another one takes the focus when it comes up, so the keyboard starts in it
    // and Escape leaves it, like its back arrow.
    focus: true
    StackView.onActivated: if (StackView.index > 0 && !activeFocus) forceActiveFocus()
    Keys.onEscapePressed: (event) => {
        if (page.StackView.index > 0 && page.StackView.view)
            page.StackView.view.pop()
        else
            event.accepted = false
    }
    background: QBackground {
        animate: page.animate
    }
    // One title bar for the life of the page, made when it first has a title: a title that changes
    // (a new language) only changes its text.
    property Item titleBarItem: null
    header: page.title !== "" ? titleBarItem : null
    function makeTitleBar() {
        if (page.title !== "" && !page.titleBarItem)
            page.titleBarItem = titleBar.createObject(page)
    }
    onTitleChanged: makeTitleBar()
    Component.onCompleted: makeTitleBar()

    Component {
        id: titleBar
        ToolBar {
            objectName: "scaffoldTitleBar"
            background: Item {}
            Material.elevation: 0
            implicitHeight: 56
            // A page above another one on a navigator goes back to it, as the system's back
            // control would; the arrow points toward the start of the line.
            ToolButton {
                objectName: "scaffoldBack"
                visible: page.StackView.index > 0
                anchors.left: parent.left
                anchors.leftMargin: 4
                anchors.verticalCenter: parent.verticalCenter
                focusPolicy: Qt.TabFocus
                Accessible.name: Tr.t("back")
                contentItem: Icon {
                    name: "arrow_back"
                    size: 24
                    color: Theme.ink
                    transform: Scale {
                        origin.x: 12
                        xScale: page.LayoutMirroring.enabled ? -1 : 1
                    }
                }
                onClicked: page.StackView.view.pop()
            }
            Label {
                anchors.centerIn: parent
                width: parent.width - 112
                text: page.title
                font.family: Theme.headlineFamily
                font.pixelSize: 22
                font.weight: Font.ExtraBold
                color: Theme.ink
                elide: Text.ElideRight
                horizontalAlignment: Text.AlignHCenter
            }
        }
    }
}
