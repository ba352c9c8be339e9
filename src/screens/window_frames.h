#pragma once

#include "core/clock.h"

#include <QPointer>
#include <QQuickWindow>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>

namespace orvex {

// Tells when the window has put its next frame on screen, and whether it is
// on screen at all.
class FrameSource
{
public:
    virtual ~FrameSource() = default;
    // Finishes once the next frame has been drawn.
    virtual QCoro::Task<> nextFrameDrawn() = 0;
    // Shown: neither hidden in the tray nor minimised.
    virtual bool onScreen() const = 0;
    // `changed` runs each time the window is shown, hidden or minimised; one
    // listener, an empty function none.
    virtual void watchOnScreen(std::function<void()> changed) = 0;
};

// The real window's frames. A hidden or minimised window draws nothing, so
// the wait also ends after `fallback` on the clock.
class WindowFrames final : public FrameSource
{
public:
    static constexpr std::chrono::milliseconds kFallback{2000};

    WindowFrames(QQuickWindow &window, Clock &clock, std::chrono::milliseconds fallback = kFallback);
    ~WindowFrames() override;

    QCoro::Task<> nextFrameDrawn() override;
    bool onScreen() const override;
    void watchOnScreen(std::function<void()> changed) override;

private:
    QPointer<QQuickWindow> m_window;
    Clock &m_clock;
    std::chrono::milliseconds m_fallback;
    QMetaObject::Connection m_visibility;
};

} // namespace orvex
