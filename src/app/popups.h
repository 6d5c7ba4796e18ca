#pragma once

#include <QObject>
#include <QQmlEngine>

// Closes every open popup (dialogs, drawers, menus, bottom sheets) of a window when a session
// ends, so nothing of the old session stays on screen.
class Popups : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

public:
    explicit Popups(QObject *parent = nullptr) : QObject(parent) {}
    // Returns how many popups were open.
    Q_INVOKABLE static int closeAll(QObject *window);
};
