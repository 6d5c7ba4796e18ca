/*
 * Drives the support chat page. The constructor starts a repeating quiet reload and one visible
 * first load, and each load fetches the thread from AppState into the message model. Sending runs
 * through send(), which sets m_sending, and then sendText(), which posts the text and reloads
 * quietly. Each coroutine copies the PageLifetime before its first await and checks alive()
 * afterwards, so an answer that arrives after the page is gone changes nothing.
 */
#include "support_controller.h"

#include "core/api.h"
#include "core/i18n.h"
#include "core/launch.h"
#include "state/app_state.h"
#include "ui/format.h"

namespace
{

QString failureText(const std::exception &e)
{
    // Service errors are shown by their error code; any other exception gets the generic text.
    if (const auto *api = dynamic_cast<const ApiException *>(&e))
        return errorText(api->code);
    return Tr::instance()->errorWithoutCode();
}

} // namespace

SupportController::SupportController(QObject *parent) : QObject(parent)
{
    m_poll.setInterval(kPollMs);
    // Ticks do not wait for one another; the last answer to arrive wins.
    connect(&m_poll, &QTimer::timeout, this, [this] { qarn::launch(load(true)); });
    m_poll.start();
    qarn::launch(load(false));
}

QCoro::Task<> SupportController::load(bool quiet)
{
    const PageLifetime page = m_page;
    try {
        const QVariantList list = co_await AppState::instance()->supportThread();
        if (!page.alive())
            co_return;
        // The count must be taken before replace(), which changes rowCount(). Edits in place do
        // not scroll the page; only a change in the number of messages does.
        const bool countChanged = list.size() != m_messages.rowCount();
        m_messages.replace(list);
        if (m_loading) {
            m_loading = false;
            Q_EMIT loadingChanged();
        }
        if (countChanged)
            Q_EMIT scrollToEnd();
    } catch (const std::exception &e) {
        if (!page.alive())
            co_return;
        if (m_loading) {
            m_loading = false;
            Q_EMIT loadingChanged();
        }
        // Timer ticks and the reload after a send pass quiet=true, so only a failed first load
        // shows a message.
        if (!quiet)
            showMessage(failureText(e), true);
    }
}

void SupportController::send(const QString &text)
{
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty() || m_sending)
        return;
    m_sending = true;
    Q_EMIT sendingChanged();
    qarn::launch(sendText(trimmed));
}

QCoro::Task<> SupportController::sendText(QString text)
{
    const PageLifetime page = m_page;
    try {
        co_await AppState::instance()->sendSupport(text);
        if (page.alive()) {
            Q_EMIT sent();
            // The reload is awaited before m_sending is cleared, so the send guard stays set until
            // the new message is in the list.
            co_await load(true);
        }
    } catch (const std::exception &e) {
        if (page.alive())
            showMessage(failureText(e), true);
    }
    // Runs after success and after failure alike, so a failed send can be tried again.
    if (page.alive()) {
        m_sending = false;
        Q_EMIT sendingChanged();
    }
}
