#pragma once

#include <qcoro/qcorotask.h>

namespace orvex {

// The desktop's own proxy setting, pointed at the local proxy while a
// connection is active and given back afterwards. The runtime owns exactly
// one; the start-up composition chooses which, by the platform and desktop.
class ProxySwitch
{
public:
    virtual ~ProxySwitch() = default;

    // Whether enable() really points the desktop's setting at the local proxy.
    // False where the desktop has no setting we can switch: the user sets the
    // proxy by hand, and the window says so.
    virtual bool switchesDesktopSetting() const = 0;

    // Saves what it may touch, then switches; a failed step puts back what was saved and fails.
    virtual QCoro::Task<> enable() = 0;
    // Does ahead of enable() what changes nothing (reading what enable may
    // touch), so that the switch itself is quick. A disable() or
    // restoreStale() before the enable forgets what was read ahead.
    virtual QCoro::Task<> prepareEnable() { co_return; }
    // Puts back what the last enable saved, if anything is saved.
    virtual QCoro::Task<> disable() = 0;
    // Puts back what an earlier run left switched (a crash, a kill).
    virtual QCoro::Task<> restoreStale() = 0;
};

// Where the desktop has no proxy setting we can switch: nothing to save,
// switch or put back.
class ProxySetByHand final : public ProxySwitch
{
public:
    bool switchesDesktopSetting() const override { return false; }
    QCoro::Task<> enable() override { co_return; }
    QCoro::Task<> disable() override { co_return; }
    QCoro::Task<> restoreStale() override { co_return; }
};

} // namespace orvex
