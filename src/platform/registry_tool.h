#pragma once

#include <QString>

namespace orvex::platform {

// The program that reads and writes the registry: reg.exe on Windows; here
// the stand-in `reg` (tools/reg), which takes the same arguments and prints
// the same output, found beside the running executable or in the build tree.
QString registryToolProgram();

} // namespace orvex::platform
