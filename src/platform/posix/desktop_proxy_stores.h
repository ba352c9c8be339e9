#pragma once

#include "platform/desktop_proxy.h"

#include <QString>

#include <memory>

namespace orvex::platform {

// GSettings' org.gnome.system.proxy through GIO, on the default settings
// backend, which must be dconf (any other keeps nothing the desktop reads).
std::unique_ptr<DesktopProxyStore> openGnomeProxyStore();

// The [Proxy Settings] group of `configFolder`/kioslaverc, written atomically
// under KConfig's own lock file, then announced on the session bus.
std::unique_ptr<DesktopProxyStore> openKdeProxyStore(QString configFolder);

} // namespace orvex::platform
