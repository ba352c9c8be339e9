#pragma once

namespace orvex::win32 {

enum class MutexState { Created, AlreadyExists, Failed };

// Creates the named mutex with initial ownership. When it is Created, the
// handle stays open for the rest of the process, which keeps the name taken;
// otherwise no handle is kept.
MutexState acquireSingleInstanceMutex(const wchar_t *name);

// Asks the process owning the top-level window with this exact title (hidden
// ones count) to show it, and lets that process take the foreground; false
// when there is no such window.
bool askWindowToShow(const wchar_t *title);

// True when `nativeMessage` (a MSG) is that request.
bool isShowRequest(const void *nativeMessage);

} // namespace orvex::win32
