/*
 * Node motion, seeding and link geometry for the drifting network, with no window involved. seed()
 * builds the nodes for a size, Node::move() advances one node by one frame, and linkOpacity() and
 * linkBand() turn a pair of nodes into a drawable link.
 */
#include "network_model.h"

#include <QRandomGenerator>
#include <algorithm>
#include <cmath>

namespace Network
{

void Node::move(const QSizeF &size)
{
    x += vx;
    y += vy;
    const double w = size.width(), h = size.height();
    // The two comparisons on each axis exclude each other, so a node put at w + 20 stays there
    // until its next move.
    if (x < -kWrapMargin)
        x = w + kWrapMargin;
    if (x > w + kWrapMargin)
        x = -kWrapMargin;
    if (y < -kWrapMargin)
        y = h + kWrapMargin;
    if (y > h + kWrapMargin)
        y = -kWrapMargin;
}

int nodeCount(const QSizeF &size)
{
    // For example, 800 × 600 gives 480 000 ÷ 14 000 ≈ 34.29, which is inside 18…46, and
    // floor(34.79) gives 34 nodes.
    const double n = std::clamp(size.width() * size.height() / 14000.0, 18.0, 46.0);
    return int(std::floor(n + 0.5));
}

QList<Node> seed(const QSizeF &size)
{
    // The generator is seeded with a constant, so equal sizes always give identical nodes; each
    // speed component lies in [-0.175, 0.175), and nodes 0, 9, 18… are hubs.
    QRandomGenerator random(7);
    const int count = nodeCount(size);
    QList<Node> nodes;
    nodes.reserve(count);
    for (int i = 0; i < count; ++i) {
        Node node;
        node.x = random.generateDouble() * size.width();
        node.y = random.generateDouble() * size.height();
        node.vx = (random.generateDouble() - 0.5) * 0.35;
        node.vy = (random.generateDouble() - 0.5) * 0.35;
        node.hub = i % 9 == 0;
        nodes.append(node);
    }
    return nodes;
}

double linkOpacity(double d)
{
    // The fade is linear: d = 65 gives (1 − 0.5) × 0.3 = 0.15, and d = 0 gives the maximum of 0.3.
    return d < kLinkDistance ? (1 - d / kLinkDistance) * 0.3 : 0;
}

std::array<QPointF, 4> linkBand(QPointF from, QPointF to, double width)
{
    const QPointF along = to - from;
    const double length = std::hypot(along.x(), along.y());
    if (length <= 0)
        return {from, from, to, to};
    // This is the segment turned a quarter turn and scaled to width ÷ 2, so the band's corners are
    // offset half the width to each side.
    const QPointF half = QPointF(-along.y(), along.x()) * (width / 2 / length);
    return {from + half, from - half, to + half, to - half};
}

} // namespace Network
