#pragma once

#include <string>

namespace orvex::win32 {

// A console program started without a console window gets no Ctrl+C from
// its parent and Windows has no SIGTERM, so each companion creates a named
// event at start and ends cleanly once it is set. The name is in the
// session's namespace and carries the companion's process id.
std::wstring companionEndEventName(unsigned long processId);

// Sets the end event of that process; false when it has none (not started
// far enough yet, or not a companion), and the caller ends it otherwise.
bool askCompanionToEnd(unsigned long processId);

} // namespace orvex::win32
