/*
 * Animates dots bouncing inside a kSide square and links close pairs with lines. The constructor
 * seeds the generator with a fixed value, so every instance starts from the same layout; step
 * moves each dot by its velocity; paint draws the links first and then the dots over them.
 */
#include "screens/home/button_network.h"

#include <QPainter>
#include <QRandomGenerator>
#include <cmath>

void ButtonNetwork::Dot::move()
{
    x += vx;
    y += vy;
    // Only the velocity flips and the position is not clamped, so a dot can sit up to one step
    // past the edge before it turns back.
    if (x < 0 || x > kSide)
        vx = -vx;
    if (y < 0 || y > kSide)
        vy = -vy;
}

ButtonNetwork::ButtonNetwork()
{
    QRandomGenerator random(11);
    m_dots.reserve(kDots);
    for (int i = 0; i < kDots; ++i) {
        Dot dot;
        dot.x = random.generateDouble() * kSide;
        dot.y = random.generateDouble() * kSide;
        // Each component lies in [-0.35, 0.35).
        dot.vx = (random.generateDouble() - 0.5) * 0.7;
        dot.vy = (random.generateDouble() - 0.5) * 0.7;
        // Dots 0, 5, 10 and so on are drawn larger and in the accent colour.
        dot.accent = i % 5 == 0;
        m_dots.append(dot);
    }
}

void ButtonNetwork::step()
{
    for (Dot &dot : m_dots)
        dot.move();
}

double ButtonNetwork::linkOpacity(double distance)
{
    // The negated comparison returns 0 for NaN as well. Example: half of kLinkDistance gives (1 -
    // 0.5) * 0.35 = 0.175.
    if (!(distance < kLinkDistance))
        return 0;
    return (1 - distance / kLinkDistance) * 0.35;
}

void ButtonNetwork::paint(QPainter *painter) const
{
    painter->setRenderHint(QPainter::Antialiasing);
    QPen pen(Qt::white, 1);
    for (int i = 0; i < m_dots.size(); ++i) {
        // j starting after i visits each pair once.
        for (int j = i + 1; j < m_dots.size(); ++j) {
            const Dot &a = m_dots.at(i);
            const Dot &b = m_dots.at(j);
            const double opacity = linkOpacity(std::hypot(a.x - b.x, a.y - b.y));
            if (opacity <= 0)
                continue;
            QColor color(Qt::white);
            color.setAlphaF(float(opacity));
            pen.setColor(color);
            painter->setPen(pen);
            painter->drawLine(QPointF(a.x, a.y), QPointF(b.x, b.y));
        }
    }
    painter->setPen(Qt::NoPen);
    for (const Dot &dot : m_dots) {
        QColor color = dot.accent ? QColor(0xFF, 0xC2, 0x3D) : QColor(Qt::white);
        color.setAlphaF(dot.accent ? 0.85f : 0.6f);
        painter->setBrush(color);
        const double r = dot.accent ? 3 : 2;
        painter->drawEllipse(QPointF(dot.x, dot.y), r, r);
    }
}
