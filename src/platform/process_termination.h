#pragma once

class QProcess;

namespace orvex::platform {

// The ordinary request to end a child process: SIGTERM here; on Windows,
// where a console program without a window ignores the close message that
// QProcess::terminate() posts, the process is ended outright.
void requestTermination(QProcess &process);

} // namespace orvex::platform
