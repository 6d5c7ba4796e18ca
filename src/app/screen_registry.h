#pragma once

#include <QObject>
#include <QQmlEngine>
#include <QUrl>

// Which screen fills the window for each stage. A screen is the QML file of the module named
// after it (SplashScreen.qml, AuthScreen.qml, Shell.qml …), wherever it lies under src/; a stage
// whose screen is not part of this build shows an empty page.
class Screens : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

public:
    explicit Screens(QObject *parent = nullptr) : QObject(parent) {}

    static QString nameFor(int stage); // AppState::Stage → "SplashScreen" …
    // The module's file named `name`.qml, or an empty address when there is none.
    static QUrl find(const QString &name);

    Q_INVOKABLE static QUrl urlFor(int stage); // the screen, else the empty page
    Q_INVOKABLE static QString screenName(int stage) { return nameFor(stage); }
};
