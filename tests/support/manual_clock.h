#pragma once

#include "core/clock.h"

#include <QFuture>
#include <QPromise>

#include <memory>
#include <vector>

namespace orvex::test {

// A clock that stands still until the test moves it. Sleepers wake and
// periodic timers tick when advance() passes their time.
class ManualClock final : public Clock
{
public:
    explicit ManualClock(QDateTime start = QDateTime(QDate(2026, 1, 1), QTime(12, 0)));

    QDateTime now() const override { return m_now; }
    QCoro::Task<> sleep(std::chrono::milliseconds duration) override;
    std::unique_ptr<PeriodicTimer> startPeriodic(std::chrono::milliseconds period,
                                                 std::function<void()> tick) override;

    // Moves time forward, firing what falls due in time order, and lets the
    // woken coroutines run.
    void advance(std::chrono::milliseconds duration);
    // The wall clock is set back (as a user or a time sync may do); pauses
    // and timers keep running for as long as they had left.
    void setBack(std::chrono::milliseconds duration);
    // The wall clock is set forward, likewise; nothing falls due on the way.
    void setForward(std::chrono::milliseconds duration) { setBack(-duration); }

    int sleeperCount() const { return static_cast<int>(m_sleepers.size()); }
    int periodicCount() const;

private:
    struct Sleeper
    {
        QDateTime due;
        std::shared_ptr<QPromise<void>> promise;
    };
    struct Periodic
    {
        std::chrono::milliseconds period;
        QDateTime due;
        std::function<void()> tick;
        bool cancelled = false;
    };
    class Handle;

    QDateTime m_now;
    std::vector<Sleeper> m_sleepers;
    std::vector<std::shared_ptr<Periodic>> m_periodics;
};

} // namespace orvex::test
