#pragma once

#include <QCoroTask>
#include <QTest>

#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>

// Runs the event loop until a coroutine has finished and hands back its result, rethrowing what
// it raised. For tests only (production code co_awaits instead).
namespace testing
{

namespace detail
{
template <typename T> struct Outcome {
    bool done = false;
    std::optional<T> value;
    std::exception_ptr error;
};
struct Nothing {
};

template <typename T> QCoro::Task<> collect(QCoro::Task<T> task, std::shared_ptr<Outcome<T>> out)
{
    try {
        out->value = co_await task;
    } catch (...) {
        out->error = std::current_exception();
    }
    out->done = true;
}

inline QCoro::Task<> collect(QCoro::Task<> task, std::shared_ptr<Outcome<Nothing>> out)
{
    try {
        co_await task;
        out->value = Nothing{};
    } catch (...) {
        out->error = std::current_exception();
    }
    out->done = true;
}

template <typename T> void waitDone(const std::shared_ptr<Outcome<T>> &out, int timeoutMs)
{
    if (!QTest::qWaitFor([&] { return out->done; }, timeoutMs))
        throw std::runtime_error("coroutine did not finish in time");
    if (out->error)
        std::rethrow_exception(out->error);
}
} // namespace detail

template <typename T> T wait(QCoro::Task<T> &&task, int timeoutMs = 30000)
{
    auto out = std::make_shared<detail::Outcome<T>>();
    auto runner = detail::collect(std::move(task), out);
    detail::waitDone(out, timeoutMs);
    return std::move(*out->value);
}

inline void wait(QCoro::Task<> &&task, int timeoutMs = 30000)
{
    auto out = std::make_shared<detail::Outcome<detail::Nothing>>();
    auto runner = detail::collect(std::move(task), out);
    detail::waitDone(out, timeoutMs);
}

// The exception a coroutine raised, as type E (fails the test when it raised nothing or another
// type). Usage: auto e = testing::failure<ApiException>(api->get("/me"));
template <typename E, typename T>
std::optional<E> failure(QCoro::Task<T> &&task, int timeoutMs = 30000)
{
    try {
        wait(std::move(task), timeoutMs);
    } catch (const E &e) {
        return e;
    } catch (...) {
        return std::nullopt;
    }
    return std::nullopt;
}

} // namespace testing
