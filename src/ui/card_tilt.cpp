/*
 * Turns a press point into a lean of the card toward it, and builds the matrix for that lean. The
 * QML singleton only forwards to these functions, adding the global motion setting.
 */
#include "card_tilt.h"

#include "ui/motion.h"

#include <QtMath>

QVector3D cardTilt(bool pressed, const QPointF &press, const QSizeF &size, bool motion)
{
    if (!pressed || !motion || size.width() <= 0 || size.height() <= 0)
        return {};
    // A press on the top edge (y 0) gives rx +0.06 rad and one on the bottom gives -0.06. The
    // exact centre gives no rotation but still a lift of 4.
    const double rx = -(press.y() / size.height() - 0.5) * 0.12;
    const double ry = (press.x() / size.width() - 0.5) * 0.12;
    return QVector3D(float(rx), float(ry), 4.0f);
}

QMatrix4x4 cardTransform(const QVector3D &tilt, const QSizeF &size)
{
    const float cx = float(size.width() / 2), cy = float(size.height() / 2);
    QMatrix4x4 m;
    m.translate(cx, cy);
    QMatrix4x4 core;
    core(3, 2) = 0.0012f;
    core.rotate(qRadiansToDegrees(tilt.x()), 1, 0, 0);
    core.rotate(qRadiansToDegrees(tilt.y()), 0, 1, 0);
    core.translate(0, -tilt.z());
    m *= core;
    m.translate(-cx, -cy);
    return m;
}

QVector3D CardTilt::tilt(bool pressed, qreal px, qreal py, qreal width, qreal height)
{
    return cardTilt(pressed, {px, py}, {width, height}, Motion::instance()->enabled());
}

QMatrix4x4 CardTilt::matrix(qreal rx, qreal ry, qreal lift, qreal width, qreal height)
{
    return cardTransform(QVector3D(float(rx), float(ry), float(lift)), {width, height});
}
