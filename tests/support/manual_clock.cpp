/*
 * Gives tests a clock that moves only when told to. sleep() parks a promise with its due time, and
 * startPeriodic() registers a shared Periodic whose Handle cancels it when destroyed. advance()
 * walks forward one due moment at a time, waking sleepers and ticking timers, and drains events so
 * resumed coroutines run before the next moment is chosen. setBack() shifts every due time along
 * with the clock, so waits keep their remaining length.
 */
#include "support/manual_clock.h"

#include "support/run_task.h"

#include <qcoro/qcorofuture.h>

#include <algorithm>

namespace orvex::test {

// The Periodic is shared with m_periodics, so cancelling through the handle works even while
// advance() is iterating its copy of the list.
class ManualClock::Handle final : public PeriodicTimer
{
public:
    explicit Handle(std::shared_ptr<Periodic> periodic)
        : m_periodic(std::move(periodic))
    {
    }
    // Only flags the timer; advance() skips it and drops it from the list when it ends.
    ~Handle() override { m_periodic->cancelled = true; }

private:
    std::shared_ptr<Periodic> m_periodic;
};

ManualClock::ManualClock(QDateTime start)
    : m_now(std::move(start))
{
}

QCoro::Task<> ManualClock::sleep(std::chrono::milliseconds duration)
{
    auto promise = std::make_shared<QPromise<void>>();
    promise->start();
    QFuture<void> future = promise->future();
    // A zero duration is due at the current time, so even advance(0) wakes it.
    m_sleepers.push_back({m_now.addMSecs(duration.count()), promise});
    // Resumes only when advance() calls finish() on this promise.
    co_await future;
}

std::unique_ptr<PeriodicTimer> ManualClock::startPeriodic(std::chrono::milliseconds period, std::function<void()> tick)
{
    auto periodic = std::make_shared<Periodic>(Periodic{period, m_now.addMSecs(period.count()), std::move(tick)});
    m_periodics.push_back(periodic);
    return std::make_unique<Handle>(periodic);
}

int ManualClock::periodicCount() const
{
    return static_cast<int>(std::count_if(m_periodics.begin(), m_periodics.end(),
                                          [](const auto &periodic) { return !periodic->cancelled; }));
}

void ManualClock::setBack(std::chrono::milliseconds duration)
{
    // Now and every due time move by the same amount, so the time left on each wait and timer
    // stays the same.
    m_now = m_now.addMSecs(-duration.count());
    for (Sleeper &sleeper : m_sleepers)
        sleeper.due = sleeper.due.addMSecs(-duration.count());
    for (const auto &periodic : m_periodics)
        periodic->due = periodic->due.addMSecs(-duration.count());
}

void ManualClock::advance(std::chrono::milliseconds duration)
{
    const QDateTime target = m_now.addMSecs(duration.count());
    // Each pass handles one instant, so a 100 ms timer in a 250 ms advance ticks at +100 and +200,
    // ends due at +300, and interleaves with sleepers in time order.
    while (true) {
        // The earliest thing due no later than the target.
        std::optional<QDateTime> next;
        for (const Sleeper &sleeper : m_sleepers)
            if (sleeper.due <= target && (!next || sleeper.due < *next))
                next = sleeper.due;
        for (const auto &periodic : m_periodics)
            if (!periodic->cancelled && periodic->due <= target && (!next || periodic->due < *next))
                next = periodic->due;
        // Nothing falls due before the target, or everything that did has been handled.
        if (!next)
            break;
        m_now = *next;

        std::vector<Sleeper> woken;
        // Moves sleepers due now to the end while keeping the rest in order, and takes them out
        // before finishing them, so a woken coroutine that sleeps again does not disturb this
        // vector.
        auto due = std::stable_partition(m_sleepers.begin(), m_sleepers.end(),
                                         [this](const Sleeper &sleeper) { return sleeper.due > m_now; });
        woken.assign(std::make_move_iterator(due), std::make_move_iterator(m_sleepers.end()));
        m_sleepers.erase(due, m_sleepers.end());
        for (Sleeper &sleeper : woken)
            sleeper.promise->finish();

        // Iterates a copy, because a tick may start new timers and grow m_periodics.
        const auto periodics = m_periodics;
        for (const auto &periodic : periodics) {
            if (!periodic->cancelled && periodic->due == m_now) {
                // Rescheduled before tick() so that a tick which cancels or inspects the timer
                // sees the next due time.
                periodic->due = m_now.addMSecs(periodic->period.count());
                periodic->tick();
            }
        }
        // Lets coroutines resumed by finish() or by ticks run before the next due time is
        // searched.
        drainEvents(std::chrono::milliseconds(5));
    }
    m_now = target;
    // Cancelled timers are removed only here, after the loop no longer holds references into the
    // list.
    std::erase_if(m_periodics, [](const auto &periodic) { return periodic->cancelled; });
    drainEvents(std::chrono::milliseconds(5));
}

} // namespace orvex::test
