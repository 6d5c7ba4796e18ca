#include "launch.h"

#include <QDebug>

namespace qarn
{

namespace
{

FailureHook &failureHook()
{
    static FailureHook hook;
    return hook;
}

void printFailure(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const std::exception &e) {
        qWarning().noquote() << "Uncaught error:" << e.what();
    } catch (...) {
        qWarning().noquote() << "Uncaught error of unknown type";
    }
}

QCoro::Task<> guarded(QCoro::Task<> task)
{
    try {
        co_await task;
    } catch (...) {
        if (failureHook())
            failureHook()(std::current_exception());
        else
            printFailure(std::current_exception());
    }
}

} // namespace

void setFailureHook(FailureHook hook)
{
    failureHook() = std::move(hook);
}

void launch(QCoro::Task<> &&task)
{
    // The returned task is dropped: a QCoro task runs to its end on its own.
    auto running = guarded(std::move(task));
    Q_UNUSED(running);
}

} // namespace qarn
