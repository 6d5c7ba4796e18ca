#pragma once

#include <QRect>

// Where the window opens: a narrow portrait panel centred in the primary screen's work area.
struct WindowGeometry {
    QRect logical;  // 96-dpi pixels
    QRect physical; // device pixels, as the window is created
};

// `workArea` in device pixels (a null rectangle when it could not be read: 1280 × 720 is used),
// `scale` the work area monitor's DPI ÷ 96 (0 or less means 1), `originScale` the DPI ÷ 96 of the
// monitor nearest the window's origin (0 or less: `scale`).
WindowGeometry windowGeometry(const QRect &workArea, double scale, double originScale = 0);
