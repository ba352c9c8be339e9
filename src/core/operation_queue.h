#pragma once

#include <QFuture>
#include <QPromise>

#include <qcoro/qcorofuture.h>
#include <qcoro/qcorotask.h>

#include <exception>
#include <functional>
#include <memory>
#include <utility>

namespace orvex {

// Runs asynchronous operations strictly one after the other, in the order
// they were handed in. A later caller waits for every earlier operation to
// end (however it ends) and then runs; nobody is dropped.
class OperationQueue
{
public:
    QCoro::Task<> run(std::function<QCoro::Task<>()> operation)
    {
        auto turnEnded = std::make_shared<QPromise<void>>();
        turnEnded->start();
        QFuture<void> previous = std::exchange(m_tail, turnEnded->future());
        if (!previous.isFinished())
            co_await previous;
        std::exception_ptr failure;
        try {
            co_await operation();
        } catch (...) {
            failure = std::current_exception();
        }
        turnEnded->finish();
        if (failure)
            std::rethrow_exception(failure);
    }

private:
    QFuture<void> m_tail = QtFuture::makeReadyFuture();
};

} // namespace orvex
