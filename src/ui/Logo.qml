import QtQuick

// The product logo, fitted into the given height with its proportions kept. Decoded at the size
// it is shown, so it needs no mipmaps: generating them cost a software renderer about 75 ms on
// the first frame. The toolkit itself decodes at the screen's pixel ratio: the source size is
// given in logical pixels, and it is also the size a layout gives the image.
Image {
    property real size: 150
    source: "qrc:/branding/logo.png"
    fillMode: Image.PreserveAspectFit
    height: size
    width: implicitHeight > 0 ? size * implicitWidth / implicitHeight : size
    sourceSize.height: Math.ceil(size)
    smooth: true
    Accessible.ignored: true
}
