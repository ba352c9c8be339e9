#pragma once

#include <QStringList>

namespace orvex::platform {

// Windows: a program started from a console writes to that console. Here
// the standard streams are already inherited.
void attachParentConsole();

// The start-up arguments without the program itself, as the system gives
// them (Windows: the UTF-16 command line, an invalid one as empty text).
QStringList startArguments(int argc, char **argv);

} // namespace orvex::platform
