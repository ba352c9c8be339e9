#pragma once

#include "channel/window_channel.h"
#include "core/asset_bundle.h"
#include "services/service_interfaces.h"

#include <QVariantMap>

#include <optional>

namespace orvex {

// Announces a verified connection with a balloon that the shell shows; the
// flag picture is drawn here and sent as raw pixels over the window channel.
class WindowsConnectionNotifier final : public ConnectionNotifier
{
public:
    // Both must outlive the notifier. Where the desktop's proxy setting is not
    // switched, the balloon tells what to set instead of claiming that
    // browsing goes through the connection.
    WindowsConnectionNotifier(WindowChannelEnd &channel, const AssetBundle &assetBundle,
                              bool desktopProxySwitched = true);

    // Fails when the shell answers with an error, has no handler, or does not
    // know the method.
    QCoro::Task<> connected(QString country, QString label) override;

private:
    // iconWidth, iconHeight and iconRgba, or none when there is no usable flag.
    std::optional<QVariantMap> _flagIcon(const QString &country) const;

    WindowChannelEnd &m_channel;
    const AssetBundle &m_assetBundle;
    bool m_desktopProxySwitched;
};

} // namespace orvex
