import QtQuick
import Qarn

// One tab of the shell: the page type `typeName` of the module, created once with the shell. A
// page type that is not part of this build leaves the tab empty.
Item {
    id: holder
    property string typeName
    property Item page: null
    objectName: "page_" + typeName

    Component.onCompleted: {
        try {
            page = Qt.createQmlObject("import Qarn\n" + typeName + " {}", holder, typeName)
            page.anchors.fill = holder
        } catch (e) {
            // A missing page type is expected while the build grows; a broken one is not.
            if (String(e.message || e).indexOf("is not a type") < 0)
                console.warn("tab page", typeName, "failed:", e.message || e)
            page = null
        }
    }
}
