#pragma once

#include <QStringList>

namespace orvex::platform {

// Windows: a program started from a console writes to that console. Here
// the standard streams are already inherited.
void attachParentConsole();

// The start-up arguments without the program itself, as the system gives
// them (Windows: the UTF-16 command line, an invalid one as empty text).
QStringList startArguments(int argc, char **argv);

// Why the window found no display, as the one line of a start without a
// desktop session says it (here: the display variables, or that none is set).
QString unopenedDisplayReason();

} // namespace orvex::platform
