#pragma once

namespace orvex::win32 {

// Attaches to the console of the parent process, so output shows when the
// program is started from a command prompt. When there is none and a debugger
// is attached, opens a console of its own and points the C runtime's standard
// output and error at it.
void attachParentConsole();

} // namespace orvex::win32
