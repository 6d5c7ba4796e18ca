/*
 * Runs a ButtonNetwork on its own painted item: the ticker fires once per window frame while
 * running, each tick advances the dots, counts the frame and asks for a repaint. The paint step
 * clips the network to the item's inscribed ellipse.
 */
#include "screens/home/button_network_item.h"

#include <QPainter>
#include <QPainterPath>

ButtonNetworkItem::ButtonNetworkItem(QQuickItem *parent) : QQuickPaintedItem(parent)
{
    setImplicitSize(ButtonNetwork::kSide, ButtonNetwork::kSide);
    setAntialiasing(true);
    connect(&m_ticker, &ButtonFrameTicker::tick, this, &ButtonNetworkItem::onTick);
}

void ButtonNetworkItem::setRunning(bool running)
{
    // Returns early when the ticker is already in the asked state, so runningChanged fires only on
    // a real change.
    if (running == this->running())
        return;
    if (running)
        m_ticker.start();
    else
        m_ticker.stop();
    Q_EMIT runningChanged();
}

void ButtonNetworkItem::onTick()
{
    m_network.step();
    ++m_frame;
    Q_EMIT frameChanged();
    update();
}

void ButtonNetworkItem::paint(QPainter *painter)
{
    QPainterPath circle;
    circle.addEllipse(QRectF(0, 0, width(), height()));
    painter->setClipPath(circle);
    m_network.paint(painter);
}
