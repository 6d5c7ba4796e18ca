#pragma once

#include <QMatrix4x4>
#include <QObject>
#include <QPointF>
#include <QQmlEngine>
#include <QSizeF>
#include <QVector3D>

// The lean of a pressed card toward the pointer: rotation about the horizontal axis (x), about the
// vertical axis (y), both in radians, and the lift in logical pixels (z).
QVector3D cardTilt(bool pressed, const QPointF &press, const QSizeF &size, bool motion);
// Perspective (0.0012), then the two rotations, then the lift, about the card's centre.
QMatrix4x4 cardTransform(const QVector3D &tilt, const QSizeF &size);

// QML side of Card3D: `CardTilt.tilt(...)` gives the target values (animated by the card),
// `CardTilt.matrix(...)` the transform for the current ones.
class CardTilt : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

public:
    explicit CardTilt(QObject *parent = nullptr) : QObject(parent) {}
    Q_INVOKABLE static QVector3D tilt(bool pressed, qreal px, qreal py, qreal width, qreal height);
    Q_INVOKABLE static QMatrix4x4 matrix(qreal rx, qreal ry, qreal lift, qreal width, qreal height);
};
