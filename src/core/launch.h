#pragma once

#include <QCoroTask>

#include <exception>
#include <functional>

namespace qarn
{

// Starts a coroutine from the interface (a button, a timer, main) without waiting for it.
// Anything that escapes it goes to the failure hook; nothing reaches the caller.
// Use it for every fire-and-forget task:  qarn::launch(AppState::instance()->start());
void launch(QCoro::Task<> &&task);

// Where failures of launched tasks go. The entry installs the error reporter here; this layer
// knows nothing of the services above it. Without a hook a failure is only printed.
using FailureHook = std::function<void(std::exception_ptr)>;
void setFailureHook(FailureHook hook);

template <typename T> void launch(QCoro::Task<T> &&task)
{
    launch([](QCoro::Task<T> t) -> QCoro::Task<> { co_await t; }(std::move(task)));
}

} // namespace qarn
