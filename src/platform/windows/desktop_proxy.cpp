#include "platform/desktop_proxy.h"

namespace orvex::platform {

DesktopProxySetting desktopProxySetting(const std::optional<QString> &)
{
    return DesktopProxySetting::WindowsInternetSettings;
}

std::unique_ptr<DesktopProxyStore> openDesktopProxyStore(DesktopProxySetting, const DesktopProxyStoreOptions &)
{
    // The Internet Settings are switched by SystemProxyController, through reg.exe.
    return nullptr;
}

} // namespace orvex::platform
