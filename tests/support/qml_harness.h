#pragma once

#include <QImage>
#include <QPointer>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QStringList>
#include <QVariantMap>
#include <memory>

// Real QML of the module Qarn in a real window (run it under Xvfb: `./qarn test` does): the root
// view QarnApp, or any page of the module pushed onto its navigator so that it gets the same look,
// language and direction as in the program. Items are found by objectName.
//
// The executable that uses it must import the module's static plugin:
//     #include <QtQml/QQmlExtensionPlugin>
//     Q_IMPORT_QML_PLUGIN(QarnPlugin)
class QmlHarness
{
public:
    QmlHarness();
    ~QmlHarness();

    // Loads QarnApp, shows it at 420 × 860 and waits until its content is up; null on failure (see
    // errors()).
    QQuickWindow *loadApp(const QSize &size = QSize(420, 860));
    // Loads QarnApp and pushes the module's component `typeName` (a QML file name without
    // ".qml") with `properties` above the stage screen. Returns the page, or null.
    QQuickItem *showPage(const QString &typeName, const QVariantMap &properties = {},
                         const QSize &size = QSize(420, 860));
    // The same with a page written in QML (imports included).
    QQuickItem *showPageSource(const QByteArray &qml, const QVariantMap &properties = {},
                               const QSize &size = QSize(420, 860));

    QQuickWindow *window() const { return m_window; }
    QQmlEngine *engine() const { return m_engine.get(); }
    QQuickItem *find(const QString &objectName) const;
    template <typename T> T *findObject(const QString &objectName) const
    {
        return m_window ? m_window->findChild<T *>(objectName) : nullptr;
    }

    // Waits until the window has rendered a frame after this call (and animations are idle for
    // `settleMs`). Returns false on time-out.
    bool waitForFrame(int timeoutMs = 5000);
    // Lets `ms` pass with the event loop running, then waits for a fresh frame.
    bool settle(int ms = 400);
    QImage grab();
    // What the display shows in the window's place, native child windows included.
    QImage grabDisplay();

    QStringList errors() const { return m_errors; }

    // Where the application's fonts are in this build.
    static QString fontDir();

private:
    std::unique_ptr<QQmlEngine> m_engine;
    QPointer<QQuickWindow> m_window;
    QStringList m_errors;
    int m_frames = 0;
};
