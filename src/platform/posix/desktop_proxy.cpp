#include "platform/desktop_proxy.h"

#include "platform/posix/desktop_proxy_stores.h"

#include <QStandardPaths>

namespace orvex::platform {

namespace {

// Desktops whose own settings panel writes GNOME's proxy schema.
const QStringList kGnomeFamily{QStringLiteral("GNOME"),   QStringLiteral("GNOME-Flashback"),
                               QStringLiteral("GNOME-Classic"), QStringLiteral("Unity"),
                               QStringLiteral("X-Cinnamon"), QStringLiteral("Cinnamon"),
                               QStringLiteral("Budgie"),  QStringLiteral("Pantheon")};

} // namespace

DesktopProxySetting desktopProxySetting(const std::optional<QString> &currentDesktop)
{
    // A list from the most to the least specific ("ubuntu:GNOME"): the first
    // name we know decides. Some sessions write the names in lower case.
    for (const QString &desktop : currentDesktop.value_or(QString()).split(QLatin1Char(':'), Qt::SkipEmptyParts)) {
        const QString name = desktop.trimmed();
        if (kGnomeFamily.contains(name, Qt::CaseInsensitive))
            return DesktopProxySetting::Gnome;
        if (name.compare(QLatin1String("KDE"), Qt::CaseInsensitive) == 0)
            return DesktopProxySetting::Kde;
    }
    return DesktopProxySetting::None;
}

std::unique_ptr<DesktopProxyStore> openDesktopProxyStore(DesktopProxySetting setting,
                                                         const DesktopProxyStoreOptions &options)
{
    switch (setting) {
    case DesktopProxySetting::Gnome:
        return openGnomeProxyStore();
    case DesktopProxySetting::Kde:
        return openKdeProxyStore(options.configFolder.value_or(
            QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation)));
    case DesktopProxySetting::WindowsInternetSettings:
    case DesktopProxySetting::None:
        break;
    }
    return nullptr;
}

} // namespace orvex::platform
