/*
 * Paints a three-quarter ring in the set colour and line width. Each setter ignores an unchanged
 * value; otherwise it schedules a repaint and notifies.
 */
#include "arc_item.h"

#include <QPainter>

ArcItem::ArcItem(QQuickItem *parent) : QQuickPaintedItem(parent)
{
    setAntialiasing(true);
}

void ArcItem::setColor(const QColor &color)
{
    if (color == m_color)
        return;
    m_color = color;
    update();
    Q_EMIT colorChanged();
}

void ArcItem::setLineWidth(qreal width)
{
    if (qFuzzyCompare(width, m_lineWidth))
        return;
    m_lineWidth = width;
    update();
    Q_EMIT lineWidthChanged();
}

void ArcItem::paint(QPainter *painter)
{
    // Inset by half the pen so the stroke stays inside the item. With width 6, a 4x4 item leaves
    // an empty rectangle, and nothing is drawn.
    const qreal inset = m_lineWidth / 2;
    const QRectF ring = QRectF(0, 0, width(), height()).adjusted(inset, inset, -inset, -inset);
    if (ring.isEmpty())
        return;
    painter->setRenderHint(QPainter::Antialiasing);
    QPen pen(m_color, m_lineWidth);
    pen.setCapStyle(Qt::RoundCap);
    painter->setPen(pen);
    // Angles in sixteenths of a degree, counter-clockwise from three o'clock.
    painter->drawArc(ring, 90 * 16, 270 * 16);
}
