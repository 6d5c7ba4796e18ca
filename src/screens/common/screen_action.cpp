/*
 * Turns the exception being handled into message-bar text and wraps a screen's action so that its
 * failures end there.
 */
#include "screen_action.h"

#include "core/api.h"
#include "ui/format.h"

QString currentFailureText()
{
    try {
        // Rethrows the current exception; outside a catch block this calls std::terminate.
        throw;
    } catch (const ApiException &e) {
        return errorText(e.code);
    } catch (...) {
        return errorText(QStringLiteral("app_error"));
    }
}

void showCurrentFailure()
{
    showMessage(currentFailureText(), true);
}

QCoro::Task<bool> attempt(QObject *owner, QCoro::Task<> action)
{
    QPointer<QObject> alive(owner);
    try {
        co_await std::move(action);
        co_return !alive.isNull();
    } catch (...) {
        if (alive)
            showCurrentFailure();
    }
    co_return false;
}
