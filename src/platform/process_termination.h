#pragma once

class QProcess;

namespace orvex::platform {

// The ordinary request to end a companion: SIGTERM here. On Windows, where a
// console program without a window ignores the close message that
// QProcess::terminate() posts, the companion's end event is set
// (win32::askCompanionToEnd); a process without one is ended outright.
void requestTermination(QProcess &process);

} // namespace orvex::platform
