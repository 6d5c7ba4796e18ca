import QtQuick
import Qarn

// Stands in for a screen that is not part of this build.
QScaffold {
    objectName: "emptyScreen"
}
