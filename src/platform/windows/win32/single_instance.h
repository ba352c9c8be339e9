#pragma once

namespace orvex::win32 {

enum class MutexState { Created, AlreadyExists, Failed };

// Creates the named mutex with initial ownership. When it is Created, the
// handle stays open for the rest of the process, which keeps the name taken;
// otherwise no handle is kept.
MutexState acquireSingleInstanceMutex(const wchar_t *name);

// Restores the top-level window with this exact title (hidden ones count) and
// brings it to the foreground; false when there is none.
bool bringWindowToFront(const wchar_t *title);

} // namespace orvex::win32
