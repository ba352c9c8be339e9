#include "platform/process_termination.h"

#include <QProcess>

namespace orvex::platform {

void requestTermination(QProcess &process)
{
    process.kill();
}

} // namespace orvex::platform
