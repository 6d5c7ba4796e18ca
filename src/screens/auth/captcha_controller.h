#pragma once

#include <QObject>
#include <QQmlEngine>
#include <QUrl>

// The captcha page's state: the spinner until the first load completes, the failure of the web
// engine, and what each bridge message means. The page closes itself on `tokenReady`; the token
// passes through this object without being kept or logged.
class CaptchaController : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(bool loading READ loading NOTIFY changed)
    Q_PROPERTY(bool viewSet READ viewSet NOTIFY changed)
    Q_PROPERTY(bool failed READ failed NOTIFY changed)
    Q_PROPERTY(QUrl pageUrl READ pageUrl CONSTANT)

public:
    explicit CaptchaController(QObject *parent = nullptr);

    bool loading() const { return m_loading; }
    bool viewSet() const { return m_viewSet; }
    bool failed() const { return m_failed; }
    // The API base address followed by /captcha.
    QUrl pageUrl() const { return m_pageUrl; }
    static QUrl pageUrlFor(const QString &apiBase);
    // Scheme, host and port (defaults filled in) equal; nothing else of the addresses counts.
    static bool sameOrigin(const QUrl &a, const QUrl &b);

    // The view has the bridge script and has been given the page address.
    Q_INVOKABLE void viewStarted();
    // A navigation of the view began: until it ends, messages are dropped, for the document
    // that sent them may be the one being left while the address already names the next.
    Q_INVOKABLE void navigationStarted();
    // A navigation of the view ended, successfully or not. A page that cannot be reached is a
    // network failure, not a missing web engine.
    Q_INVOKABLE void loadFinished(bool ok);
    // The web engine could not be created, or the page's program ended unasked (while loading
    // or after the page showed).
    Q_INVOKABLE void engineFailed();
    // After a failure: the page's program starts again.
    Q_INVOKABLE void retry();
    // One bridge message, with the address of the page that showed when it arrived. Messages from
    // any other origin than the API's, and those arriving while a navigation runs, are dropped:
    // only the service's own page may hand a token.
    Q_INVOKABLE void handle(const QString &message, const QUrl &from);

Q_SIGNALS:
    void changed();
    void tokenReady(const QString &token);
    void reloadRequested();
    void restartRequested();

private:
    void fail(const QString &message);

    QUrl m_pageUrl;
    bool m_loading = true;
    bool m_viewSet = false;
    bool m_failed = false;
    bool m_delivered = false;
    bool m_navigating = false;
};
