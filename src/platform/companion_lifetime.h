#pragma once

class QProcess;

namespace orvex::platform {

// Ties a child process to this one, so it ends when this process ends,
// however that happens (a crash or a kill included). Call it before start().
// Here the child gets a parent-death signal; on Windows it is placed in a job
// object that ends its processes when this process's last handle closes.
void endWithThisProcess(QProcess &process);

} // namespace orvex::platform
