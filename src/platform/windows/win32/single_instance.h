#pragma once

namespace orvex::win32 {

enum class MutexState { Created, AlreadyExists, Failed };

// Creates the named mutex with initial ownership. When it is Created, this
// process holds it until releaseSingleInstanceMutex or its end; otherwise no
// handle is kept.
MutexState acquireSingleInstanceMutex(const wchar_t *name);

// Releases and closes the mutex this process created, if any.
void releaseSingleInstanceMutex();

// Restores the top-level window with this exact title (hidden ones count) and
// brings it to the foreground; false when there is none.
bool bringWindowToFront(const wchar_t *title);

} // namespace orvex::win32
