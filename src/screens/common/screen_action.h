#pragma once

#include <QCoroTask>
#include <QObject>
#include <QPointer>

#include <optional>

// The sentence for the exception being handled: the translated error of an ApiException's code,
// or the generic sentence for any other failure. Call only inside a catch block.
QString currentFailureText();
// A red message bar with the sentence for the exception being handled.
void showCurrentFailure();

// Awaits one action of a screen. A failure is shown in a red message bar while the screen's
// controller `owner` still exists, and never goes further. The result is there only when the
// action succeeded and the owner still exists, so the caller may go on touching its state.
template <typename T> QCoro::Task<std::optional<T>> attempt(QObject *owner, QCoro::Task<T> action)
{
    QPointer<QObject> alive(owner);
    try {
        T result = co_await std::move(action);
        if (alive)
            co_return std::optional<T>(std::move(result));
    } catch (...) {
        if (alive)
            showCurrentFailure();
    }
    co_return std::nullopt;
}

// The same for actions without a result: true when it succeeded and the owner still exists.
QCoro::Task<bool> attempt(QObject *owner, QCoro::Task<> action);
