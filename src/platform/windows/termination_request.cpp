#include "platform/termination_request.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <atomic>

#include <windows.h>

namespace orvex::platform {

namespace {

// The handler runs on a thread of the system's: it reads nothing of Qt's
// objects there. The watcher is looked up again on the event loop, the only
// thread that creates and destroys it.
std::atomic<TerminationRequest *> g_watcher{nullptr};
std::atomic<DWORD> g_endWaitMs{0};
// Set once the orderly end is over; lives as long as the process, since a
// held handler thread may still wait on it while the watcher goes.
HANDLE g_endFinished = nullptr;

void queueRequest()
{
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [] {
            if (TerminationRequest *watcher = g_watcher.load())
                emit watcher->requested();
        },
        Qt::QueuedConnection);
}

BOOL WINAPI onConsoleControl(DWORD event)
{
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
        queueRequest();
        return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        // The system ends the process once this returns: hold it until the
        // user's proxy setting is back (bounded, as the exit itself is).
        queueRequest();
        ::WaitForSingleObject(g_endFinished, g_endWaitMs.load());
        return TRUE;
    default:
        return FALSE;
    }
}

class ConsoleTerminationRequest final : public TerminationRequest
{
public:
    explicit ConsoleTerminationRequest(std::chrono::milliseconds endWait)
    {
        if (g_endFinished == nullptr)
            g_endFinished = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
        g_endWaitMs = static_cast<DWORD>(endWait.count());
        g_watcher = this;
        ::SetConsoleCtrlHandler(onConsoleControl, TRUE);
    }

    ~ConsoleTerminationRequest() override
    {
        g_watcher = nullptr;
        ::SetConsoleCtrlHandler(onConsoleControl, FALSE);
    }

    void endFinished() override
    {
        if (g_endFinished != nullptr)
            ::SetEvent(g_endFinished);
    }
};

} // namespace

std::unique_ptr<TerminationRequest> watchTerminationRequests(std::chrono::milliseconds endWait)
{
    return std::make_unique<ConsoleTerminationRequest>(endWait);
}

} // namespace orvex::platform
