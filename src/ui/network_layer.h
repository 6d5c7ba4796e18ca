#pragma once

#include "ui/network_model.h"

#include <QAbstractAnimation>
#include <QQuickItem>

// The moving network of the page background, drawn straight into the scene graph on a node of
// its own. It is seeded for the item's size, moved once per displayed frame by the toolkit's
// animation clock while it runs, and redrawn only when its frame counter moves.
class NetworkLayer : public QQuickItem
{
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(bool animate READ animate WRITE setAnimate NOTIFY animateChanged)
    Q_PROPERTY(bool running READ running NOTIFY runningChanged)
    Q_PROPERTY(int frame READ frame NOTIFY frameChanged)

public:
    explicit NetworkLayer(QQuickItem *parent = nullptr);
    ~NetworkLayer() override;

    bool animate() const { return m_animate; }
    void setAnimate(bool animate);
    bool running() const;
    int frame() const { return m_frame; }
    const QList<Network::Node> &nodes() const { return m_nodes; }

Q_SIGNALS:
    void animateChanged();
    void runningChanged();
    void frameChanged();

protected:
    QSGNode *updatePaintNode(QSGNode *old, UpdatePaintNodeData *) override;
    void geometryChange(const QRectF &newGeometry, const QRectF &oldGeometry) override;
    void itemChange(ItemChange change, const ItemChangeData &value) override;

private:
    class Ticker;
    void reseed();
    void updateRunning();
    void tick();

    bool m_animate = true;
    int m_frame = 0;
    QSizeF m_size;
    QList<Network::Node> m_nodes;
    Ticker *m_ticker;
};
