#pragma once

#include <qcoro/qcorotask.h>

namespace orvex::platform {

// Tells running programs that the per-user Internet settings changed, so they
// pick up the proxy switch at once. On Windows a short PowerShell script calls
// WinInet (fails only when PowerShell cannot be started; its exit code and
// output are ignored). Here no program caches the setting: nothing to tell.
QCoro::Task<> broadcastInternetSettingsChange();

} // namespace orvex::platform
