#include "platform/termination_request.h"

#include <QMetaObject>
#include <QPointer>

#include <windows.h>

namespace orvex::platform {

namespace {

// Ctrl+C and Ctrl+Break in the console the program was started from. The
// handler runs on a thread of the system's, so it only queues the request
// onto the event loop. The session's end reaches the application as a window
// message instead.
QPointer<TerminationRequest> g_watcher;

BOOL WINAPI onConsoleControl(DWORD event)
{
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT)
        return FALSE;
    QMetaObject::invokeMethod(g_watcher.data(), &TerminationRequest::requested, Qt::QueuedConnection);
    return TRUE;
}

class ConsoleTerminationRequest final : public TerminationRequest
{
public:
    ConsoleTerminationRequest()
    {
        g_watcher = this;
        ::SetConsoleCtrlHandler(onConsoleControl, TRUE);
    }

    ~ConsoleTerminationRequest() override
    {
        ::SetConsoleCtrlHandler(onConsoleControl, FALSE);
        g_watcher = nullptr;
    }
};

} // namespace

std::unique_ptr<TerminationRequest> watchTerminationRequests()
{
    return std::make_unique<ConsoleTerminationRequest>();
}

} // namespace orvex::platform
