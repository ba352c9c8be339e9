/*
 * Backs the Clock interface with the wall clock, QCoro's sleepFor and QTimers on the calling
 * thread's event loop; a periodic timer runs only as long as its returned handle lives.
 */
#include "core/clock.h"

#include <QTimer>

#include <qcoro/qcorotimer.h>

namespace orvex {

namespace {

class QtPeriodicTimer final : public PeriodicTimer
{
public:
    QtPeriodicTimer(std::chrono::milliseconds period, std::function<void()> tick)
    {
        // The tick is connected without a context object, so it keeps firing until m_timer is
        // destroyed along with the handle.
        QObject::connect(&m_timer, &QTimer::timeout, std::move(tick));
        m_timer.start(period);
    }

private:
    QTimer m_timer;
};

} // namespace

QDateTime SystemClock::now() const
{
    return QDateTime::currentDateTime();
}

QCoro::Task<> SystemClock::sleep(std::chrono::milliseconds duration)
{
    co_await QCoro::sleepFor(duration);
}

std::unique_ptr<PeriodicTimer> SystemClock::startPeriodic(std::chrono::milliseconds period, std::function<void()> tick)
{
    return std::make_unique<QtPeriodicTimer>(period, std::move(tick));
}

} // namespace orvex
