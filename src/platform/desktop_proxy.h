#pragma once

#include "core/json.h"

#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

namespace orvex::platform {

// Which proxy setting the desktop in use follows.
enum class DesktopProxySetting {
    // Windows' per-user Internet Settings, switched through reg.exe.
    WindowsInternetSettings,
    // GSettings' org.gnome.system.proxy: GNOME and the desktops that follow it.
    Gnome,
    // KDE Plasma's kioslaverc.
    Kde,
    // None we can switch: the user sets the proxy by hand.
    None,
};

// Windows: always its Internet Settings. Here: the first entry of
// XDG_CURRENT_DESKTOP's colon-separated list that names a desktop we know.
DesktopProxySetting desktopProxySetting(const std::optional<QString> &currentDesktop);

// Where the switch points the desktop.
struct LocalProxyAddresses
{
    QString host;
    quint16 httpPort = 0;
    quint16 socksPort = 0;
};

// A desktop's own proxy setting as named values written in the desktop's own
// notation (GSettings' value text, kioslaverc lines). Null stands for a value
// the user never set, so that the desktop's default applies.
class DesktopProxyStore
{
public:
    virtual ~DesktopProxyStore() = default;
    // Short and lower case ("gnome", "kde"): names the backup file.
    virtual QString name() const = 0;
    // Every key the switch may touch, in a fixed order.
    virtual QStringList keys() const = 0;
    // The value of every key now, as a JSON object in key order.
    virtual Json read() = 0;
    // Values for every key that point the desktop at the local proxy, keeping
    // the user's own exceptions.
    virtual Json switchedValues(const LocalProxyAddresses &addresses) = 0;
    // Writes a value for every key as one change and tells running programs.
    // Returns once the values are stored; fails when the desktop did not take
    // every one, and with a FormatError for a value it cannot read.
    virtual void write(const Json &values) = 0;
};

struct DesktopProxyStoreOptions
{
    // The folder that holds KDE's kioslaverc; none means XDG_CONFIG_HOME's.
    std::optional<QString> configFolder;
};

// The store of the given setting; none where the platform has no such store
// (Windows' Internet Settings have their own switch; DesktopProxySetting::None).
// Opening does no input or output.
std::unique_ptr<DesktopProxyStore> openDesktopProxyStore(DesktopProxySetting setting,
                                                         const DesktopProxyStoreOptions &options);

} // namespace orvex::platform
