#include "platform/companion_lifetime.h"

#include <QProcess>

#include <csignal>
#include <unistd.h>

#ifdef __linux__
#include <sys/prctl.h>
#endif

namespace orvex::platform {

void endWithThisProcess(QProcess &process)
{
#ifdef __linux__
    const pid_t parent = ::getpid();
    // Runs in the child between fork and exec: only async-signal-safe calls.
    process.setChildProcessModifier([parent] {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The parent may have died before the signal was armed; then nobody would send it.
        if (::getppid() != parent)
            ::_exit(127);
    });
#else
    (void)process;
#endif
}

} // namespace orvex::platform
