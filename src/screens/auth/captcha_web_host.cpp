/*
 * Keeps the page's native view over this item and relays its events to the controller. Each
 * CaptchaPageProcess signal goes to the controller when one is set; the controller's changed,
 * reloadRequested and restartRequested signals drive follow, reload and a new start. startPage
 * runs when the component is complete, it has a window and a controller that has not failed,
 * whichever of these comes last; m_started keeps it to one start until a restart. follow
 * repositions the view every frame, shows it only when it is loaded and visible, and stops it once
 * the controller has failed.
 */
#include "captcha_web_host.h"

#include "captcha_controller.h"

#include <QKeyEvent>
#include <QQuickWindow>

CaptchaWebHost::CaptchaWebHost(QQuickItem *parent) : QQuickItem(parent)
{
    setActiveFocusOnTab(true);
    connect(&m_page, &CaptchaPageProcess::started, this, [this] {
        if (m_controller)
            m_controller->viewStarted();
    });
    connect(&m_page, &CaptchaPageProcess::navigationStarted, this, [this] {
        if (m_controller)
            m_controller->navigationStarted();
    });
    connect(&m_page, &CaptchaPageProcess::loadFinished, this, [this](bool ok) {
        if (m_controller)
            m_controller->loadFinished(ok);
        // The controller has updated its flags by now, so follow shows or hides the view according
        // to the outcome.
        follow();
    });
    connect(&m_page, &CaptchaPageProcess::engineFailed, this, [this] {
        if (m_controller)
            m_controller->engineFailed();
        follow();
    });
    connect(&m_page, &CaptchaPageProcess::message, this,
            [this](const QString &text, const QUrl &from) {
                if (m_controller)
                    m_controller->handle(text, from);
            });
    connect(&m_page, &CaptchaPageProcess::escaped, this, [this] {
        // The window is activated first so that the focus taken below lands in the active window;
        // OtherFocusReason keeps focusInEvent from sending the keyboard straight back to the page.
        if (window())
            window()->requestActivate();
        forceActiveFocus(Qt::OtherFocusReason);
    });
}

void CaptchaWebHost::setController(CaptchaController *controller)
{
    if (controller == m_controller)
        return;
    if (m_controller)
        m_controller->disconnect(this);
    m_controller = controller;
    if (m_controller) {
        connect(m_controller, &CaptchaController::reloadRequested, &m_page,
                &CaptchaPageProcess::reload);
        connect(m_controller, &CaptchaController::changed, this, &CaptchaWebHost::follow);
        connect(m_controller, &CaptchaController::restartRequested, this, [this] {
            m_started = false;
            startPage();
        });
    }
    Q_EMIT controllerChanged();
    // Starts at once when the component and the window are already there.
    startPage();
}

void CaptchaWebHost::setReservedBottom(qreal height)
{
    if (height == m_reservedBottom)
        return;
    m_reservedBottom = height;
    Q_EMIT reservedBottomChanged();
    follow();
}

void CaptchaWebHost::componentComplete()
{
    QQuickItem::componentComplete();
    startPage();
}

void CaptchaWebHost::itemChange(ItemChange change, const ItemChangeData &data)
{
    QQuickItem::itemChange(change, data);
    if (change == ItemSceneChange) {
        // The frame connection belongs to the previous window and is dropped before any new one is
        // made, so follow never runs for two windows.
        disconnect(m_frames);
        if (data.window) {
            // Page transitions move this item without telling it: follow it every frame.
            m_frames =
                connect(data.window, &QQuickWindow::afterAnimating, this, &CaptchaWebHost::follow);
            startPage();
        } else {
            m_page.stop();
        }
    } else if (change == ItemVisibleHasChanged) {
        follow();
    }
}

void CaptchaWebHost::focusInEvent(QFocusEvent *event)
{
    QQuickItem::focusInEvent(event);
    // Only Tab goes into the page: focus that comes back with the window (a click on it) or from
    // the page (Escape) stays here, or the keyboard could never leave the page.
    if (event->reason() == Qt::TabFocusReason || event->reason() == Qt::BacktabFocusReason)
        m_page.focusPage();
}

void CaptchaWebHost::keyPressEvent(QKeyEvent *event)
{
    switch (event->key()) {
    // Space and Enter re-enter the page after Escape; every other key goes on to the item's
    // default handling, such as Tab.
    case Qt::Key_Space:
    case Qt::Key_Return:
    case Qt::Key_Enter:
        m_page.focusPage();
        event->accept();
        break;
    default:
        QQuickItem::keyPressEvent(event);
    }
}

void CaptchaWebHost::startPage()
{
    // m_started stays true after a failed start; only restartRequested clears it.
    if (m_started || !isComponentComplete() || !window() || !m_controller || m_controller->failed())
        return;
    m_started = true;
    if (!m_page.start(m_controller->pageUrl(), window()->winId(), pageRect()))
        m_controller->engineFailed();
}

QRect CaptchaWebHost::pageRect() const
{
    // Scene coordinates are taken as the view's place in the window. Example: an item spanning 100
    // to 900 in an 800-high window with 56 reserved ends at 744; toAlignedRect then rounds outward
    // to whole pixels.
    QRectF rect = mapRectToScene(boundingRect());
    if (window() && m_reservedBottom > 0)
        rect.setBottom(qMin(rect.bottom(), window()->height() - m_reservedBottom));
    return rect.toAlignedRect();
}

void CaptchaWebHost::follow()
{
    if (!m_started)
        return;
    if (m_controller && m_controller->failed()) {
        m_page.stop();
        return;
    }
    const QRect rect = pageRect();
    m_page.setGeometry(rect);
    const bool ready = m_controller && !m_controller->loading() && !m_controller->failed();
    // An empty rectangle, a hidden item or a hidden window hides the view even after it has
    // loaded.
    m_page.setShown(ready && isVisible() && rect.width() > 0 && rect.height() > 0 && window() &&
                    window()->isVisible());
}
