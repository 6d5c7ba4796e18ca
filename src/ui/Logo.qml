import QtQuick

// The product logo, fitted into the given height with its proportions kept.
Image {
    property real size: 150
    source: "qrc:/branding/logo.png"
    fillMode: Image.PreserveAspectFit
    height: size
    width: implicitHeight > 0 ? size * implicitWidth / implicitHeight : size
    sourceSize.height: size * 2
    smooth: true
    mipmap: true
}
