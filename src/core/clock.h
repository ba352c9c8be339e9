#pragma once

#include <QDateTime>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <memory>

namespace orvex {

// A running periodic timer; destroying the handle cancels it.
class PeriodicTimer
{
public:
    virtual ~PeriodicTimer() = default;
};

// Every "now", pause and periodic tick of the logic comes from a Clock, so
// tests can move time forward instead of waiting for it.
class Clock
{
public:
    virtual ~Clock() = default;
    virtual QDateTime now() const = 0;
    virtual QCoro::Task<> sleep(std::chrono::milliseconds duration) = 0;
    virtual std::unique_ptr<PeriodicTimer> startPeriodic(std::chrono::milliseconds period,
                                                         std::function<void()> tick) = 0;
};

// Wall-clock time and Qt timers on the current thread's event loop.
class SystemClock final : public Clock
{
public:
    QDateTime now() const override;
    QCoro::Task<> sleep(std::chrono::milliseconds duration) override;
    std::unique_ptr<PeriodicTimer> startPeriodic(std::chrono::milliseconds period,
                                                 std::function<void()> tick) override;
};

} // namespace orvex
