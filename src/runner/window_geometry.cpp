#include "window_geometry.h"

#include <algorithm>

WindowGeometry windowGeometry(const QRect &workArea, double scale, double originScale)
{
    // Win32 rectangles: right and bottom are exclusive.
    long left = 0, top = 0, right = 1280, bottom = 720;
    if (!workArea.isNull()) {
        left = workArea.left();
        top = workArea.top();
        right = long(workArea.left()) + workArea.width();
        bottom = long(workArea.top()) + workArea.height();
    }
    if (scale <= 0)
        scale = 1;
    if (originScale <= 0)
        originScale = scale;

    const int w = int((right - left) / scale);
    const int h = int((bottom - top) / scale);
    const int width = std::min(420, w);
    const int height = std::min(std::clamp(h * 9 / 10, 600, 860), h);
    const int x = int((w - width) / 2 + left / scale);
    const int y = int((h - height) / 2 + top / scale);

    WindowGeometry g;
    g.logical = QRect(x, y, width, height);
    g.physical = QRect(int(x * originScale), int(y * originScale), int(width * originScale),
                       int(height * originScale));
    return g;
}
