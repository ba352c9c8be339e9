#pragma once

#include <asio/io_context.hpp>

#include <functional>
#include <memory>

namespace orvex::companion {

// Calls onEnd on the io_context's thread when whoever started the program
// asks it to end (at most once per request; onEnd stops the program).
// POSIX: SIGTERM, which the app sends, and SIGINT. Windows, where a console
// program gets no SIGTERM: the console's Ctrl+C, Ctrl+Break, close and
// shutdown events, and the end event the app sets. That event is created
// here, named after this process (win32::companionEndEventName), so only
// programs of this user and session can open it; one that exists already
// belongs to someone else and is not used (the app then ends the process
// outright, as it does one that never answers).
class EndRequest
{
public:
    EndRequest(asio::io_context &io, std::function<void()> onEnd);
    ~EndRequest();
    EndRequest(const EndRequest &) = delete;
    EndRequest &operator=(const EndRequest &) = delete;

private:
    struct Watch;
    std::unique_ptr<Watch> m_watch;
};

} // namespace orvex::companion
