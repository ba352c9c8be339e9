#pragma once

#include <QObject>
#include <QPromise>
#include <QTimer>

#include <qcoro/qcorofuture.h>
#include <qcoro/qcorotask.h>

#include <chrono>
#include <memory>
#include <optional>

namespace orvex {

// Awaits the first emission of any of `signalPointers` on `sender` (or its
// destruction). With a timeout, answers false when the time passed first.
template <typename Sender, typename... Signals>
QCoro::Task<bool> firstSignal(Sender *sender, std::optional<std::chrono::milliseconds> timeout, Signals... signalPointers)
{
    auto promise = std::make_shared<QPromise<bool>>();
    QFuture<bool> future = promise->future();
    promise->start();
    auto settle = [promise](bool fired) {
        if (promise->future().isFinished())
            return;
        promise->addResult(fired);
        promise->finish();
    };

    auto context = std::make_unique<QObject>();
    (QObject::connect(sender, signalPointers, context.get(), [settle] { settle(true); }), ...);
    QObject::connect(sender, &QObject::destroyed, context.get(), [settle] { settle(true); });
    if (timeout) {
        auto *timer = new QTimer(context.get());
        timer->setSingleShot(true);
        QObject::connect(timer, &QTimer::timeout, context.get(), [settle] { settle(false); });
        timer->start(*timeout);
    }
    const bool fired = co_await future;
    co_return fired;
}

} // namespace orvex
