/*
 * Asks a companion process to end through QProcess::terminate, which sends SIGTERM on POSIX.
 */
#include "platform/process_termination.h"

#include <QProcess>

namespace orvex::platform {

void requestTermination(QProcess &process)
{
    process.terminate();
}

} // namespace orvex::platform
