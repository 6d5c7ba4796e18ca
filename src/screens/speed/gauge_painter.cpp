/*
 * Draws the speed dial and animates its needle. setValue maps bytes per second onto the piecewise
 * scale, and m_needle steps m_shown toward that target, repainting at each step. paint reads only
 * m_shown, so the arc and needle show the animated position, not the target. Angles are clockwise
 * screen angles with y down.
 */
#include "gauge_painter.h"

#include "ui/format.h"
#include "ui/theme.h"

#include <QPainter>
#include <QPainterPath>

#include <cmath>
#include <numbers>

namespace
{

constexpr QRgb kDownload = 0xFF0BA88F;
constexpr QRgb kUpload = 0xFFFF6A4D;
constexpr QRgb kTick = 0xFF5A6B7C;
// kStart is 135°, pointing lower left. The 270° sweep ends at 405°, lower right, leaving a 90° gap
// at the bottom.
constexpr double kStart = 3 * std::numbers::pi / 4; // lower left, clockwise with y down
constexpr double kSweep = 3 * std::numbers::pi / 2;

QColor withAlpha(QRgb rgb, double opacity)
{
    QColor color = QColor::fromRgba(rgb);
    color.setAlphaF(float(opacity));
    return color;
}

double degrees(double radians)
{
    return radians * 180 / std::numbers::pi;
}

// Clockwise screen angles (y down) become QPainter's counter-clockwise degrees.
void strokeArc(QPainter *painter, const QRectF &box, double from, double sweep, const QPen &pen)
{
    QPainterPath path;
    // Negating turns clockwise into Qt's counter-clockwise degrees; kStart's 135° becomes -135°,
    // the same lower-left point.
    path.arcMoveTo(box, -degrees(from));
    path.arcTo(box, -degrees(from), -degrees(sweep));
    painter->strokePath(path, pen);
}

} // namespace

GaugePainter::GaugePainter(QQuickItem *parent) : QQuickPaintedItem(parent)
{
    setAntialiasing(true);
    m_needle.setDuration(kAnimationMs);
    m_needle.setEasingCurve(QEasingCurve::OutCubic);
    connect(&m_needle, &QVariantAnimation::valueChanged, this,
            [this](const QVariant &v) { setShown(v.toDouble()); });
}

void GaugePainter::setValue(double value)
{
    if (m_hasValue && value == m_value)
        return;
    m_value = value;
    const double target = fraction();
    // Stopping first makes a new glide start from where the needle is now, not from where the
    // previous animation began.
    m_needle.stop();
    if (!m_hasValue) {
        m_hasValue = true;
        setShown(target);
    } else if (target != m_shown) {
        m_needle.setStartValue(m_shown);
        m_needle.setEndValue(target);
        m_needle.start();
    }
    Q_EMIT valueChanged();
}

void GaugePainter::setUpload(bool upload)
{
    if (upload == m_upload)
        return;
    m_upload = upload;
    update();
    Q_EMIT uploadChanged();
}

QColor GaugePainter::color() const
{
    return QColor::fromRgba(m_upload ? kUpload : kDownload);
}

QString GaugePainter::speedText() const
{
    return fmtSpeed(m_value);
}

void GaugePainter::setShown(double fraction)
{
    if (fraction == m_shown)
        return;
    m_shown = fraction;
    update();
    Q_EMIT shownFractionChanged();
}

double GaugePainter::fractionFor(double mbps)
{
    if (mbps <= 0)
        return 0;
    // Finds the first segment whose upper break reaches the rate and interpolates inside it. For
    // example, 30 Mbps lies in segment 4 (20 to 50), giving (4 + 10/30)/7 ≈ 0.619.
    for (int i = 0; i < 7; ++i) {
        if (kBreaks[i + 1] >= mbps)
            return (i + (mbps - kBreaks[i]) / (kBreaks[i + 1] - kBreaks[i])) / 7;
    }
    return 1; // above 500, and not-a-number
}

QString GaugePainter::numberFor(double bytesPerSecond)
{
    const double mbps = bytesPerSecond * 8 / 1e6;
    // For example, 12,500,000 bytes per second is 100 Mbps and shows as "100", while 1,250,000
    // shows as "10.0".
    return QString::number(mbps, 'f', mbps < 100 ? 1 : 0);
}

void GaugePainter::paint(QPainter *painter)
{
    painter->setRenderHint(QPainter::Antialiasing);
    const double w = width();
    const double h = height();
    const QPointF c(w / 2, h / 2);
    const double r = w / 2 - 18;
    const QRectF box(c.x() - r, c.y() - r, 2 * r, 2 * r);

    QPen track(withAlpha(0xFFFFFFFF, 0.55), 16, Qt::SolidLine, Qt::RoundCap);
    strokeArc(painter, box, kStart, kSweep, track);

    if (m_shown > 0.002) {
        // The colour depends on the place on the dial: green at its start, orange at its end.
        // Qt's conical stops run counter-clockwise from the end of the dial (lower right).
        QConicalGradient sweep(c, -degrees(kStart + kSweep));
        sweep.setColorAt(0, withAlpha(kUpload, 0.75));
        // Stop 0.75 lies 270° counter-clockwise from the dial's end, which is its start. Stop
        // 0.875 is the middle of the bottom gap, where the colour switches sharply.
        sweep.setColorAt(0.75, withAlpha(kDownload, 0.55));
        sweep.setColorAt(0.875, withAlpha(kDownload, 0.55)); // the opening: each side keeps
        sweep.setColorAt(0.8751, withAlpha(kUpload, 0.75));  // its own end's colour
        sweep.setColorAt(1, withAlpha(kUpload, 0.75));
        QPen arc(QBrush(sweep), 16, Qt::SolidLine, Qt::RoundCap);
        strokeArc(painter, box, kStart, m_shown * kSweep, arc);
    }

    QFont font(Theme::fontFamily());
    font.setPixelSize(11); // a fixed size: the labels must fit inside the dial
    font.setWeight(QFont::DemiBold);
    painter->setFont(font);
    painter->setLayoutDirection(Qt::LeftToRight); // "500+" reads the same in Arabic
    const QColor tickColor = withAlpha(kTick, 0.5);
    // Eight ticks mark the eight breaks, each a seventh of the sweep apart (about 38.6°); the last
    // is labelled 500+.
    for (int i = 0; i < 8; ++i) {
        const double angle = kStart + i * kSweep / 7;
        const QPointF u(std::cos(angle), std::sin(angle));
        painter->setPen(QPen(tickColor, 2));
        // Ticks run from 12 to 19 px inside the track's centre line and labels are centred 32 px
        // in; the needle tip stops at 38 px in.
        painter->drawLine(c + (r - 12) * u, c + (r - 19) * u);
        const QString label = i == 7 ? QStringLiteral("500+") : QString::number(kBreaks[i]);
        const QPointF at = c + (r - 32) * u;
        painter->setPen(QColor::fromRgba(kTick));
        painter->drawText(QRectF(at.x() - 30, at.y() - 10, 60, 20), Qt::AlignCenter, label);
    }

    const QColor gauge = color();
    const double phi = kStart + m_shown * kSweep;
    const QPointF u(std::cos(phi), std::sin(phi));
    QColor needle = gauge;
    needle.setAlphaF(0.9f);
    painter->setPen(QPen(needle, 5, Qt::SolidLine, Qt::RoundCap));
    // The needle starts 14 px behind the centre, so its tail shows past the 11 px hub drawn over
    // it.
    painter->drawLine(c - 14 * u, c + (r - 38) * u);

    painter->setPen(Qt::NoPen);
    painter->setBrush(Qt::white);
    painter->drawEllipse(c, 11, 11);
    painter->setBrush(gauge);
    painter->drawEllipse(c, 7, 7);
}
