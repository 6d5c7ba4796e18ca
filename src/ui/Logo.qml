import QtQuick

// The product logo, fitted into the given height with its proportions kept. Decoded at the size
// it is shown, so it needs no mipmaps: generating them cost a software renderer about 75 ms on
// the first frame.
Image {
    property real size: 150
    source: "qrc:/branding/logo.png"
    fillMode: Image.PreserveAspectFit
    height: size
    width: implicitHeight > 0 ? size * implicitWidth / implicitHeight : size
    sourceSize.height: Math.ceil(size * Screen.devicePixelRatio)
    smooth: true
    Accessible.ignored: true
}
