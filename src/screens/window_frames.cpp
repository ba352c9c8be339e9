#include "screens/window_frames.h"

#include <QFuture>
#include <QPromise>

#include <qcoro/qcorofuture.h>

#include <memory>

namespace orvex {

WindowFrames::WindowFrames(QQuickWindow &window, Clock &clock, std::chrono::milliseconds fallback)
    : m_window(&window)
    , m_clock(clock)
    , m_fallback(fallback)
{
}

WindowFrames::~WindowFrames()
{
    QObject::disconnect(m_visibility);
}

bool WindowFrames::onScreen() const
{
    return m_window && m_window->visibility() != QWindow::Hidden && m_window->visibility() != QWindow::Minimized;
}

void WindowFrames::watchOnScreen(std::function<void()> changed)
{
    QObject::disconnect(m_visibility);
    if (m_window && changed)
        m_visibility = QObject::connect(m_window, &QWindow::visibilityChanged, m_window, std::move(changed));
}

QCoro::Task<> WindowFrames::nextFrameDrawn()
{
    auto drawn = std::make_shared<QPromise<void>>();
    drawn->start();
    const QFuture<void> future = drawn->future();
    const auto finish = [drawn] {
        if (!drawn->future().isFinished())
            drawn->finish();
    };
    // The future resumes this wait on a later turn of the event loop, so the
    // timer and the connection below are never torn down inside their own call.
    QObject connection;
    if (m_window) {
        // frameSwapped comes from the render thread; `connection` lives here,
        // so the call is queued to this thread.
        QObject::connect(m_window, &QQuickWindow::frameSwapped, &connection, finish, Qt::SingleShotConnection);
        // Nothing may be pending to draw: ask for a frame.
        m_window->update();
    }
    const std::unique_ptr<PeriodicTimer> fallback = m_clock.startPeriodic(m_fallback, finish);
    co_await future;
}

} // namespace orvex
