import QtQuick

// A small light disc holding a flag or an icon (its children, centred by them).
Rectangle {
    width: 42
    height: 42
    implicitWidth: 42
    implicitHeight: 42
    radius: 21
    color: "#F4FAFC"
}
