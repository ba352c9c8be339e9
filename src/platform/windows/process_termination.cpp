/*
 * Asks a companion to end through a Win32 helper; kills it when that fails or it has no id.
 */
#include "platform/process_termination.h"

#include "platform/windows/win32/companion_end.h"

#include <QProcess>

namespace orvex::platform {

void requestTermination(QProcess &process)
{
    const qint64 id = process.processId();
    if (id > 0 && win32::askCompanionToEnd(static_cast<unsigned long>(id)))
        return;
    process.kill();
}

} // namespace orvex::platform
