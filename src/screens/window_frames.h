#pragma once

#include "core/clock.h"

#include <QPointer>
#include <QQuickWindow>

#include <qcoro/qcorotask.h>

#include <chrono>

namespace orvex {

// Tells when the window has put its next frame on screen.
class FrameSource
{
public:
    virtual ~FrameSource() = default;
    // Finishes once the next frame has been drawn.
    virtual QCoro::Task<> nextFrameDrawn() = 0;
};

// The real window's frames. A hidden or minimised window draws nothing, so
// the wait also ends after `fallback` on the clock.
class WindowFrames final : public FrameSource
{
public:
    static constexpr std::chrono::milliseconds kFallback{2000};

    WindowFrames(QQuickWindow &window, Clock &clock, std::chrono::milliseconds fallback = kFallback);

    QCoro::Task<> nextFrameDrawn() override;

private:
    QPointer<QQuickWindow> m_window;
    Clock &m_clock;
    std::chrono::milliseconds m_fallback;
};

} // namespace orvex
