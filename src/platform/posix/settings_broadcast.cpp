#include "platform/settings_broadcast.h"

namespace orvex::platform {

QCoro::Task<> broadcastInternetSettingsChange()
{
    // Programs here read the stand-in registry when they need it; none keeps a copy to refresh.
    co_return;
}

} // namespace orvex::platform
