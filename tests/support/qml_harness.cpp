/*
 * Loads the program's real QML into a window for tests and records every QML warning and component
 * error in one list for errors(). The constructor prepares the process-wide style and fonts once,
 * loadApp() brings up the root view, and showPage() or showPageSource() push a page onto that
 * view's navigator, loading the root view first when there is none. Every frame the window swaps
 * bumps a counter, and waitForFrame(), settle() and both pushes use it to know that a newer frame
 * has been drawn.
 */
#include "qml_harness.h"

#include "ui/theme.h"

#include <QQmlComponent>
#include <QQuickStyle>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>

namespace
{

// Sets the Controls style and loads the fonts at most once per process, however many harnesses are
// built; the style has to be chosen before any QML that uses the controls is loaded.
void prepareOnce()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    QQuickStyle::setStyle(QStringLiteral("Material"));
    Theme::loadFonts(QmlHarness::fontDir());
}

} // namespace

QString QmlHarness::fontDir()
{
    return QStringLiteral(QARN_BINARY_DIR "/bin/fonts");
}

// The warnings handler collects messages from everything the engine runs, not only from loading,
// so errors() also shows binding and runtime warnings.
QmlHarness::QmlHarness() : m_engine(std::make_unique<QQmlEngine>())
{
    prepareOnce();
    // Qt 6.4 does not look in the resources for modules by itself (6.5 does).
    m_engine->addImportPath(QStringLiteral("qrc:/qt/qml"));
    QObject::connect(m_engine.get(), &QQmlEngine::warnings, m_engine.get(),
                     [this](const QList<QQmlError> &warnings) {
                         for (const auto &w : warnings)
                             m_errors << w.toString();
                     });
}

// The window was made from this engine's component, so it is deleted while the engine still
// exists; the QPointer yields null when there is no window, and deleting null does nothing.
QmlHarness::~QmlHarness()
{
    delete m_window.data();
    m_engine.reset();
}

QQuickWindow *QmlHarness::loadApp(const QSize &size)
{
    QQmlComponent component(m_engine.get(),
                            QUrl(QStringLiteral("qrc:/qt/qml/Qarn/app/QarnApp.qml")));
    QObject *root = component.create();
    if (!root) {
        for (const auto &e : component.errors())
            m_errors << e.toString();
        return nullptr;
    }
    // The root object is owned by the caller here, so one that is not a window is deleted at once.
    m_window = qobject_cast<QQuickWindow *>(root);
    if (!m_window) {
        delete root;
        return nullptr;
    }
    QObject::connect(m_window.data(), &QQuickWindow::frameSwapped, m_window.data(),
                     [this] { ++m_frames; });
    m_window->resize(size);
    m_window->show();
    if (!QTest::qWaitForWindowExposed(m_window.data()) || !waitForFrame())
        return nullptr;
    // The content under the splash is loaded after the first frame, in the background.
    if (!QTest::qWaitFor(
            [this] { return m_window && m_window->property("navigator").value<QObject *>(); },
            10000)) {
        m_errors << QStringLiteral("the root view's content did not load");
        return nullptr;
    }
    return m_window;
}

QQuickItem *QmlHarness::showPage(const QString &typeName, const QVariantMap &properties,
                                 const QSize &size)
{
    // Wraps the type in a one-line document: "Settings" becomes "import Qarn\nSettings {}\n".
    return showPageSource(QStringLiteral("import Qarn\n%1 {}\n").arg(typeName).toUtf8(),
                          properties, size);
}

QQuickItem *QmlHarness::showPageSource(const QByteArray &qml, const QVariantMap &properties,
                                       const QSize &size)
{
    if (!m_window && !loadApp(size))
        return nullptr;
    // Owned by the engine: the navigator may build from it again.
    auto *component = new QQmlComponent(m_engine.get(), m_engine.get());
    component->setData(qml, QUrl());
    if (component->isError()) {
        for (const auto &e : component->errors())
            m_errors << e.toString();
        return nullptr;
    }
    QObject *navigator = m_window->property("navigator").value<QObject *>();
    // push is called through JavaScript with the component, the properties as a script object and
    // the immediate operation, so the page is built by the navigator itself and no transition has
    // to run out.
    QJSValue nav = m_engine->newQObject(navigator);
    const QJSValue immediate(0); // StackView.Immediate
    QJSValue page = nav.property(QStringLiteral("push"))
                        .callWithInstance(nav, {m_engine->newQObject(component),
                                                m_engine->toScriptValue(properties), immediate});
    if (page.isError()) {
        m_errors << page.toString();
        return nullptr;
    }
    // Null when push gives back something that is not an item; the wait for a frame is only best
    // effort.
    auto *item = qobject_cast<QQuickItem *>(page.toQObject());
    waitForFrame();
    return item;
}

QQuickItem *QmlHarness::find(const QString &objectName) const
{
    return findObject<QQuickItem>(objectName);
}

bool QmlHarness::waitForFrame(int timeoutMs)
{
    if (!m_window)
        return false;
    // Counts frames from now and asks for a redraw, so the wait ends only on a frame drawn after
    // this call, even when nothing else changed.
    const int start = m_frames;
    m_window->update();
    return QTest::qWaitFor([&] { return m_frames > start; }, timeoutMs);
}

bool QmlHarness::settle(int ms)
{
    QTest::qWait(ms);
    return waitForFrame();
}

QImage QmlHarness::grab()
{
    return m_window ? m_window->grabWindow() : QImage();
}

// Copies the pixels from the screen at the window's native id rather than rendering the scene;
// empty when there is no window or it is on no screen.
QImage QmlHarness::grabDisplay()
{
    if (!m_window || !m_window->screen())
        return {};
    return m_window->screen()->grabWindow(m_window->winId()).toImage();
}
