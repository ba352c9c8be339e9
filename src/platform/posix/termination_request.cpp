#include "platform/termination_request.h"

#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

namespace orvex::platform {

namespace {

// The handler may only write to a descriptor; the event loop reads the other end.
int g_signalPipe[2] = {-1, -1};

void onSignal(int)
{
    // The interrupted code may be about to read errno.
    const int savedErrno = errno;
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(g_signalPipe[0], &byte, 1);
    errno = savedErrno;
}

class SignalTerminationRequest final : public TerminationRequest
{
public:
    SignalTerminationRequest()
    {
        // Non-blocking: a burst of signals must never stall the handler on a full
        // buffer. Not inherited by the processes the library starts.
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, g_signalPipe) != 0)
            return;
        m_notifier = new QSocketNotifier(g_signalPipe[1], QSocketNotifier::Read, this);
        connect(m_notifier, &QSocketNotifier::activated, this, [this] {
            char byte = 0;
            [[maybe_unused]] const ssize_t read = ::read(g_signalPipe[1], &byte, 1);
            emit requested();
        });
        struct sigaction action {};
        action.sa_handler = onSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        ::sigaction(SIGTERM, &action, nullptr);
        ::sigaction(SIGINT, &action, nullptr);
    }

    ~SignalTerminationRequest() override
    {
        ::signal(SIGTERM, SIG_DFL);
        ::signal(SIGINT, SIG_DFL);
        delete m_notifier;
        for (int &descriptor : g_signalPipe) {
            if (descriptor >= 0)
                ::close(descriptor);
            descriptor = -1;
        }
    }

private:
    QSocketNotifier *m_notifier = nullptr;
};

} // namespace

// A signal holds nothing: the process ends when its own orderly end is over.
std::unique_ptr<TerminationRequest> watchTerminationRequests(std::chrono::milliseconds)
{
    return std::make_unique<SignalTerminationRequest>();
}

} // namespace orvex::platform
