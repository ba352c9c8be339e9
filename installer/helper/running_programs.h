#pragma once

#include <string>

namespace orvex::setup {

// Ends every running program whose executable lies in folder (the shell and
// its companions), except this one, and waits until each is gone so its
// files can be replaced or removed. A companion is first asked through its
// end event and given a moment; whatever still runs is ended outright.
// Processes are found with a Toolhelp snapshot and their image paths, which
// works the same on Windows and under Wine (WMI is not needed). Answers the
// number of programs that were running there.
int endProgramsIn(const std::wstring &folder);

} // namespace orvex::setup
