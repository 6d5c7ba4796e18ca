#include "launch.h"

#include "services/error_reporter.h"

namespace qarn
{

namespace
{

QCoro::Task<> guarded(QCoro::Task<> task)
{
    try {
        co_await task;
    } catch (...) {
        ErrorReporter::instance()->reportException(std::current_exception());
    }
}

} // namespace

void launch(QCoro::Task<> &&task)
{
    // The returned task is dropped: a QCoro task runs to its end on its own.
    auto running = guarded(std::move(task));
    Q_UNUSED(running);
}

} // namespace qarn
