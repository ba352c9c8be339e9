/*
 * Routes end requests from two sources into onEnd on the io_context: a console control handler
 * that posts onEnd from the system's thread, and an asio object_handle waiting on a named event
 * for this process. The handler finds its target through the atomic g_console, which the
 * constructor sets and the destructor clears before removing the handler. The destructor then
 * signals g_loopEnded, letting a handler blocked on a close, logoff or shutdown event return.
 */
#include "common/end_request.h"

#include "common/log.h"
#include "platform/windows/win32/companion_end.h"

#include <asio/post.hpp>
#include <asio/windows/object_handle.hpp>

#include <atomic>

#include <windows.h>

namespace orvex::companion {

namespace {

// The console handler runs on a thread of the system's: it only posts.
struct ConsoleTarget
{
    asio::io_context *io = nullptr;
    std::function<void()> onEnd;
};
std::atomic<ConsoleTarget *> g_console{nullptr};
// Set once the program's loop has ended; a close or shutdown event ends the
// process as soon as the handler returns, so it waits for this first.
HANDLE g_loopEnded = nullptr;
constexpr DWORD kLongestEndWaitMs = 3000;

BOOL WINAPI onConsoleControl(DWORD event)
{
    ConsoleTarget *target = g_console.load();
    if (!target)
        return FALSE;
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
        asio::post(*target->io, target->onEnd);
        return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        asio::post(*target->io, target->onEnd);
        ::WaitForSingleObject(g_loopEnded, kLongestEndWaitMs);
        return TRUE;
    default:
        return FALSE;
    }
}

} // namespace

struct EndRequest::Watch
{
    explicit Watch(asio::io_context &io) : endEvent(io) {}
    ConsoleTarget console;
    asio::windows::object_handle endEvent;
};

EndRequest::EndRequest(asio::io_context &io, std::function<void()> onEnd) : m_watch(std::make_unique<Watch>(io))
{
    m_watch->console = {&io, onEnd};
    if (!g_loopEnded)
        g_loopEnded = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    g_console = &m_watch->console;
    ::SetConsoleCtrlHandler(onConsoleControl, TRUE);

    const std::wstring name = win32::companionEndEventName(::GetCurrentProcessId());
    HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, name.c_str());
    // ERROR_ALREADY_EXISTS means CreateEventW opened an event made by someone else, so that handle
    // is closed and not used.
    if (event && ::GetLastError() == ERROR_ALREADY_EXISTS) {
        ::CloseHandle(event);
        event = nullptr;
    }
    if (!event) {
        logLine("no end event: the app ends this program outright");
        return;
    }
    m_watch->endEvent.assign(event);
    m_watch->endEvent.async_wait([onEnd = std::move(onEnd)](const std::error_code &error) {
        if (!error)
            onEnd();
    });
}

EndRequest::~EndRequest()
{
    g_console = nullptr;
    ::SetConsoleCtrlHandler(onConsoleControl, FALSE);
    if (g_loopEnded)
        ::SetEvent(g_loopEnded);
}

} // namespace orvex::companion
