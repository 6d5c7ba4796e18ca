/*
 * Draws an animated network of nodes as a scene-graph item. A ticker on the animation clock moves
 * every node once per frame and asks for a repaint. updatePaintNode then rebuilds two
 * vertex-coloured geometries from the node positions. The ticker runs only while animate is set,
 * motion is enabled, and the item is visible in a window. A real size change reseeds the nodes.
 */
#include "network_layer.h"

#include "ui/motion.h"

#include <QSGFlatColorMaterial>
#include <QSGGeometryNode>
#include <QSGVertexColorMaterial>
#include <cmath>

// Runs on the toolkit's animation clock, which advances once per displayed frame and stops with
// the window.
class NetworkLayer::Ticker : public QAbstractAnimation
{
public:
    explicit Ticker(NetworkLayer *layer) : QAbstractAnimation(layer), m_layer(layer) {}
    // A duration of -1 keeps the animation running until stopped. The elapsed time is ignored, so
    // each frame triggers exactly one tick.
    int duration() const override { return -1; }

protected:
    void updateCurrentTime(int) override { m_layer->tick(); }

private:
    NetworkLayer *m_layer;
};

namespace
{

const QColor kBrand(0xFF0BA88F);
const QColor kAccent(0xFFFF6A4D);

QSGGeometry::ColoredPoint2D point(double x, double y, const QColor &c, double opacity)
{
    // Vertex colours are premultiplied.
    const double a = c.alphaF() * opacity;
    QSGGeometry::ColoredPoint2D p;
    p.set(float(x), float(y), uchar(c.red() * a), uchar(c.green() * a), uchar(c.blue() * a),
          uchar(255 * a));
    return p;
}

constexpr int kDiscSegments = 14;
constexpr int kRingSegments = 20;

} // namespace

NetworkLayer::NetworkLayer(QQuickItem *parent) : QQuickItem(parent), m_ticker(new Ticker(this))
{
    setFlag(ItemHasContents, true);
    connect(Motion::instance(), &Motion::enabledChanged, this, &NetworkLayer::updateRunning);
}

NetworkLayer::~NetworkLayer()
{
    m_ticker->stop();
}

void NetworkLayer::setAnimate(bool animate)
{
    if (animate == m_animate)
        return;
    m_animate = animate;
    Q_EMIT animateChanged();
    updateRunning();
}

bool NetworkLayer::running() const
{
    return m_ticker->state() == QAbstractAnimation::Running;
}

void NetworkLayer::updateRunning()
{
    // A hidden item, or one not yet in a window, keeps the ticker stopped even when animate is
    // true.
    const bool run = m_animate && Motion::instance()->enabled() && isVisible() && window();
    // runningChanged fires only on an actual start or stop.
    if (run == running())
        return;
    if (run)
        m_ticker->start();
    else
        m_ticker->stop();
    Q_EMIT runningChanged();
}

void NetworkLayer::reseed()
{
    // The network keeps moving undisturbed unless the area really changed.
    const QSizeF size(width(), height());
    // A zero-sized pass during layout leaves the nodes and m_size as they were, so they keep their
    // last non-empty area.
    if (size == m_size || size.isEmpty())
        return;
    m_size = size;
    m_nodes = Network::seed(size);
    ++m_frame;
    Q_EMIT frameChanged();
    update();
}

void NetworkLayer::tick()
{
    for (auto &node : m_nodes)
        node.move(m_size);
    ++m_frame;
    Q_EMIT frameChanged();
    update();
}

void NetworkLayer::geometryChange(const QRectF &newGeometry, const QRectF &oldGeometry)
{
    QQuickItem::geometryChange(newGeometry, oldGeometry);
    reseed();
}

void NetworkLayer::itemChange(ItemChange change, const ItemChangeData &value)
{
    QQuickItem::itemChange(change, value);
    // ItemSceneChange covers entering or leaving a window, which changes the window() check in
    // updateRunning.
    if (change == ItemVisibleHasChanged || change == ItemSceneChange)
        updateRunning();
}

QSGNode *NetworkLayer::updatePaintNode(QSGNode *old, UpdatePaintNodeData *)
{
    // Two children: lines (the hairline rings of hubs) and triangles (links and dots), each one
    // draw call.
    QSGNode *root = old;
    QSGGeometryNode *lines, *dots;
    // The first call builds the two children in a fixed order, lines then dots. Later calls find
    // them by that order alone, so it must not change.
    if (!root) {
        root = new QSGNode;
        lines = new QSGGeometryNode;
        auto *lg = new QSGGeometry(QSGGeometry::defaultAttributes_ColoredPoint2D(), 0);
        lg->setDrawingMode(QSGGeometry::DrawLines);
        lg->setLineWidth(1);
        lines->setGeometry(lg);
        lines->setFlag(QSGNode::OwnsGeometry);
        lines->setMaterial(new QSGVertexColorMaterial);
        lines->setFlag(QSGNode::OwnsMaterial);
        dots = new QSGGeometryNode;
        auto *dg = new QSGGeometry(QSGGeometry::defaultAttributes_ColoredPoint2D(), 0);
        dg->setDrawingMode(QSGGeometry::DrawTriangles);
        dots->setGeometry(dg);
        dots->setFlag(QSGNode::OwnsGeometry);
        dots->setMaterial(new QSGVertexColorMaterial);
        dots->setFlag(QSGNode::OwnsMaterial);
        root->appendChildNode(lines);
        root->appendChildNode(dots);
    } else {
        lines = static_cast<QSGGeometryNode *>(root->firstChild());
        dots = static_cast<QSGGeometryNode *>(lines->nextSibling());
    }

    // Links first (bands 1 logical pixel wide), then the dots over them.
    QList<QSGGeometry::ColoredPoint2D> lv, dv;
    const int n = int(m_nodes.size());
    for (int i = 0; i < n; ++i) {
        // Each unordered pair is checked once; 40 nodes give 780 distance checks.
        for (int j = i + 1; j < n; ++j) {
            const double dx = m_nodes[i].x - m_nodes[j].x, dy = m_nodes[i].y - m_nodes[j].y;
            const double opacity = Network::linkOpacity(std::sqrt(dx * dx + dy * dy));
            if (opacity <= 0)
                continue;
            const auto band = Network::linkBand({m_nodes[i].x, m_nodes[i].y},
                                                {m_nodes[j].x, m_nodes[j].y});
            // The band's four corners form two triangles, 0-1-2 and 1-3-2, which makes six
            // vertices per link.
            for (const int k : {0, 1, 2, 1, 3, 2})
                dv << point(band[k].x(), band[k].y(), kBrand, opacity);
        }
    }
    for (const auto &node : m_nodes) {
        const QColor &c = node.hub ? kAccent : kBrand;
        // Hubs are larger accent discs. Each disc is a fan of 14 triangles, or 42 vertices.
        const double r = node.hub ? 3.4 : 2;
        for (int s = 0; s < kDiscSegments; ++s) {
            const double a0 = 2 * M_PI * s / kDiscSegments, a1 = 2 * M_PI * (s + 1) / kDiscSegments;
            dv << point(node.x, node.y, c, 0.55)
               << point(node.x + r * std::cos(a0), node.y + r * std::sin(a0), c, 0.55)
               << point(node.x + r * std::cos(a1), node.y + r * std::sin(a1), c, 0.55);
        }
        if (node.hub) {
            // A hub's faint ring of radius 8 is 20 separate segments with two vertices each, as
            // DrawLines needs.
            for (int s = 0; s < kRingSegments; ++s) {
                const double a0 = 2 * M_PI * s / kRingSegments,
                             a1 = 2 * M_PI * (s + 1) / kRingSegments;
                lv << point(node.x + 8 * std::cos(a0), node.y + 8 * std::sin(a0), kAccent, 0.22)
                   << point(node.x + 8 * std::cos(a1), node.y + 8 * std::sin(a1), kAccent, 0.22);
            }
        }
    }

    auto fill = [](QSGGeometryNode *node, const QList<QSGGeometry::ColoredPoint2D> &v) {
        QSGGeometry *g = node->geometry();
        // The buffer is resized to the exact vertex count every frame, so with no nodes both
        // geometries hold zero vertices. DirtyGeometry makes the renderer take the new data.
        g->allocate(int(v.size()));
        std::copy(v.cbegin(), v.cend(), g->vertexDataAsColoredPoint2D());
        node->markDirty(QSGNode::DirtyGeometry);
    };
    fill(lines, lv);
    fill(dots, dv);
    return root;
}
