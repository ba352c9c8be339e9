#pragma once

#include <QFuture>
#include <QPromise>

#include <qcoro/qcorofuture.h>
#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

namespace orvex {

// A lazily created value shared by every caller. The first get() starts the
// factory and stores its pending result before anything waits, so concurrent
// first callers share one creation. A failure stays stored (and is rethrown to
// every caller) until clear() empties the slot.
template <typename T>
class SharedResult
{
public:
    using Factory = std::function<QCoro::Task<T>()>;

    QCoro::Task<T> get(Factory factory)
    {
        if (!m_future)
            m_future = start(std::move(factory));
        // A copy, so that clear() during the wait cannot pull it away.
        QFuture<T> future = *m_future;
        co_return co_await future;
    }

    bool isEmpty() const { return !m_future.has_value(); }

    // Empties the slot and hands back what it held, pending or finished.
    std::optional<QFuture<T>> take()
    {
        std::optional<QFuture<T>> taken = std::move(m_future);
        m_future.reset();
        return taken;
    }

    void clear() { m_future.reset(); }

private:
    static QFuture<T> start(Factory factory)
    {
        auto promise = std::make_shared<QPromise<T>>();
        QFuture<T> future = promise->future();
        promise->start();
        run(std::move(factory), promise);
        return future;
    }

    // Detached: keeps running after start() returns and fills the promise.
    static QCoro::Task<> run(Factory factory, std::shared_ptr<QPromise<T>> promise)
    {
        try {
            if constexpr (std::is_void_v<T>) {
                co_await factory();
            } else {
                promise->addResult(co_await factory());
            }
        } catch (...) {
            promise->setException(std::current_exception());
        }
        promise->finish();
    }

    std::optional<QFuture<T>> m_future;
};

} // namespace orvex
