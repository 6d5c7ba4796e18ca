#pragma once

#include "platform/webview/captcha_page_process.h"

#include <QPointer>
#include <QQuickItem>

class CaptchaController;

// The place of the captcha page's web view in this window. The view itself is a child window of
// the page's own program (CaptchaPageProcess), kept over this item frame by frame, shown once the
// page has loaded, and kept out of the strip at the window's bottom that a message bar covers
// (a native window would hide anything drawn beneath it). The item is a Tab stop that hands the
// keyboard to the page; Escape inside the page hands it back to the item, from where Tab goes on
// and Space or Enter goes into the page again.
class CaptchaWebHost : public QQuickItem
{
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(
        CaptchaController *controller READ controller WRITE setController NOTIFY controllerChanged)
    // Height at the bottom of the window that the page must leave free.
    Q_PROPERTY(qreal reservedBottom READ reservedBottom WRITE setReservedBottom NOTIFY
                   reservedBottomChanged)

public:
    explicit CaptchaWebHost(QQuickItem *parent = nullptr);

    CaptchaController *controller() const { return m_controller; }
    void setController(CaptchaController *controller);
    qreal reservedBottom() const { return m_reservedBottom; }
    void setReservedBottom(qreal height);

    // The page's program (ended with this item).
    CaptchaPageProcess *page() { return &m_page; }

Q_SIGNALS:
    void controllerChanged();
    void reservedBottomChanged();

protected:
    void componentComplete() override;
    void itemChange(ItemChange change, const ItemChangeData &data) override;
    void focusInEvent(QFocusEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;

private:
    void startPage();
    void follow();
    QRect pageRect() const;

    QPointer<CaptchaController> m_controller;
    CaptchaPageProcess m_page;
    QMetaObject::Connection m_frames;
    qreal m_reservedBottom = 0;
    bool m_started = false;
};
