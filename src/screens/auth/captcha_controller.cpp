/*
 * Tracks the captcha page from the view's events and the bridge's messages. The view and
 * navigation callbacks move the loading, viewSet and failed flags and emit changed; handle turns
 * messages from the page's origin into a token, an error bar or a reload request. Once a token is
 * delivered, retry and engineFailed do nothing and every later message is dropped.
 */
#include "captcha_controller.h"

#include "core/api.h"
#include "core/i18n.h"
#include "ui/format.h"

CaptchaController::CaptchaController(QObject *parent)
    : QObject(parent), m_pageUrl(pageUrlFor(Api::instance()->baseUrl()))
{
}

namespace
{
// With -1 for other schemes, two addresses that name no port still compare equal, while an
// explicit port never equals a missing one.
int defaultPort(const QString &scheme)
{
    if (scheme == QLatin1String("http") || scheme == QLatin1String("ws"))
        return 80;
    if (scheme == QLatin1String("https") || scheme == QLatin1String("wss"))
        return 443;
    return -1;
}
} // namespace

bool CaptchaController::sameOrigin(const QUrl &a, const QUrl &b)
{
    if (!a.isValid() || !b.isValid() || a.host().isEmpty())
        return false;
    const QString scheme = a.scheme().toLower();
    if (scheme != b.scheme().toLower())
        return false;
    if (a.host().compare(b.host(), Qt::CaseInsensitive) != 0)
        return false;
    return a.port(defaultPort(scheme)) == b.port(defaultPort(scheme));
}

QUrl CaptchaController::pageUrlFor(const QString &apiBase)
{
    QString base = apiBase;
    // Every trailing slash goes, so a base ending in "//" still gives exactly one slash before
    // "captcha".
    while (base.endsWith(QLatin1Char('/')))
        base.chop(1);
    return QUrl(base + QStringLiteral("/captcha"));
}

void CaptchaController::viewStarted()
{
    if (m_failed || m_viewSet)
        return;
    m_viewSet = true;
    Q_EMIT changed();
}

void CaptchaController::navigationStarted()
{
    m_navigating = true;
}

void CaptchaController::loadFinished(bool ok)
{
    m_navigating = false;
    // Only the first successful load clears loading; later loads change nothing, and a failing
    // later load is not reported.
    if (m_failed || !m_loading)
        return;
    if (!ok) {
        // The engine runs; the page could not be reached.
        fail(Tr::instance()->error(QStringLiteral("network")));
        return;
    }
    m_loading = false;
    Q_EMIT changed();
}

void CaptchaController::engineFailed()
{
    // Also once the page shows: a program that ends under it would leave an empty card.
    if (!m_failed && !m_delivered)
        fail(Tr::instance()->t(QStringLiteral("webview_missing")));
}

void CaptchaController::retry()
{
    if (!m_failed || m_delivered)
        return;
    // The flags are reset before restartRequested, because the host refuses to start while the
    // controller reports failed.
    m_failed = false;
    m_loading = true;
    m_viewSet = false;
    Q_EMIT changed();
    Q_EMIT restartRequested();
}

void CaptchaController::fail(const QString &message)
{
    m_failed = true;
    Q_EMIT changed();
    showMessage(message, true);
}

void CaptchaController::handle(const QString &message, const QUrl &from)
{
    // Once a token has closed the page, nothing else reaches it.
    if (m_delivered || m_navigating || !sameOrigin(from, m_pageUrl))
        return;
    if (message.startsWith(QLatin1String("token:"))) {
        m_delivered = true;
        // mid(6) drops the six-character prefix: "token:abc" hands on "abc". m_delivered is set
        // first, so anything the signal triggers finds the page already closed.
        Q_EMIT tokenReady(message.mid(6));
    } else if (message.startsWith(QLatin1String("error:"))) {
        showMessage(Tr::instance()->t(QStringLiteral("captcha_error")), true);
    } else if (message.startsWith(QLatin1String("expired:"))) {
        // Ignored until the view has started.
        if (m_viewSet)
            Q_EMIT reloadRequested();
    }
}
