/*
 * Takes the options from the UTF-16 command line, ignoring the C runtime's argc and argv.
 */
#include "common/process_start.h"

#include "platform/windows/win32/command_line.h"

#include <windows.h>

namespace orvex::companion {

std::vector<std::string> beginProcess(int, char **)
{
    return win32::commandLineArguments(::GetCommandLineW());
}

} // namespace orvex::companion
