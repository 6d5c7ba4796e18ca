/*
 * Blocks on a QEventLoop until a QCoro task finishes, then returns its result or rethrows its
 * exception. A helper coroutine awaits the task, stores the value or the caught exception, sets a
 * done flag and quits the loop. awaitTask calls that helper, enters the loop only when the flag is
 * still unset, and then rethrows or returns. The caller's locals outlive the helper, because
 * awaitTask does not return until the helper has set done.
 */
#pragma once

#include <QEventLoop>

#include <QCoroTask>

#include <exception>
#include <optional>

// QCoro::waitFor never returns when the task throws; this one rethrows the failure instead.
namespace detail_await
{
template <typename T>
QCoro::Task<> drive(QCoro::Task<T> &task, std::optional<T> &value, std::exception_ptr &error,
                    bool &done, QEventLoop &loop)
{
    try {
        // An exception leaves value empty, and awaitTask rethrows before it dereferences that
        // value.
        value.emplace(co_await task);
    } catch (...) {
        error = std::current_exception();
    }
    // The done flag is set before quit so that a task that finished without suspending is seen as
    // done.
    done = true;
    loop.quit();
}
} // namespace detail_await

template <typename T> T awaitTask(QCoro::Task<T> &&task)
{
    QEventLoop loop;
    std::optional<T> value;
    std::exception_ptr error;
    bool done = false;
    detail_await::drive(task, value, error, done, loop);
    // A quit() issued before exec() would not stop a later exec(), so a finished task must skip
    // the loop or this would block forever.
    if (!done)
        loop.exec();
    if (error)
        std::rethrow_exception(error);
    return std::move(*value);
}

// The same for tasks without a result.
namespace detail_await
{
inline QCoro::Task<> driveVoid(QCoro::Task<> &task, std::exception_ptr &error, bool &done,
                               QEventLoop &loop)
{
    try {
        co_await task;
    } catch (...) {
        error = std::current_exception();
    }
    done = true;
    loop.quit();
}
} // namespace detail_await

inline void awaitTask(QCoro::Task<> &&task)
{
    QEventLoop loop;
    std::exception_ptr error;
    bool done = false;
    // This has the same order as the typed version: a synchronous finish skips exec, and any
    // stored exception is rethrown afterwards.
    detail_await::driveVoid(task, error, done, loop);
    if (!done)
        loop.exec();
    if (error)
        std::rethrow_exception(error);
}
