#pragma once

#include <QCoroTask>

namespace qarn
{

// Starts a coroutine from the interface (a button, a timer, main) without waiting for it.
// Anything that escapes it is printed and handed to ErrorReporter; nothing reaches the caller.
// Use it for every fire-and-forget task:  qarn::launch(AppState::instance()->start());
void launch(QCoro::Task<> &&task);

template <typename T> void launch(QCoro::Task<T> &&task)
{
    launch([](QCoro::Task<T> t) -> QCoro::Task<> { co_await t; }(std::move(task)));
}

} // namespace qarn
