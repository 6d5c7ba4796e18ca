#pragma once

#include <QList>
#include <QPointF>
#include <array>
#include <QSizeF>

// The drifting network behind every page: its seeding, its motion and its drawing rules, free of
// any window so they can be checked on their own.
namespace Network
{

struct Node {
    double x = 0, y = 0;   // position, logical pixels
    double vx = 0, vy = 0; // movement per frame
    bool hub = false;

    // Moves by one frame and re-enters at the opposite edge once 20 beyond an edge.
    void move(const QSizeF &size);
};

constexpr double kLinkDistance = 130;
constexpr double kWrapMargin = 20;

// W × H ÷ 14,000 clamped to 18…46, rounded half up.
int nodeCount(const QSizeF &size);
// The starting pattern for a size; the same size always gives the same pattern (seed 7).
QList<Node> seed(const QSizeF &size);
// Opacity of the link between two nodes `d` apart; 0 when they are not linked (d ≥ 130).
double linkOpacity(double d);
// A link drawn as a band 1 logical pixel wide: the corners of the two triangles (a, b, c and
// b, d, c) along the segment from `from` to `to`. (Lines of the scene graph are one device
// pixel wide whatever the screen's scale.)
std::array<QPointF, 4> linkBand(QPointF from, QPointF to, double width = 1);

} // namespace Network
