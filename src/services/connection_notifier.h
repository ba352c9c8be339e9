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
    // Both must outlive the notifier.
    WindowsConnectionNotifier(WindowChannelEnd &channel, const AssetBundle &assetBundle);

    // Fails when the shell answers with an error, has no handler, or does not
    // know the method.
    QCoro::Task<> connected(QString country, QString label) override;

private:
    // iconWidth, iconHeight and iconRgba, or none when there is no usable flag.
    std::optional<QVariantMap> _flagIcon(const QString &country) const;

    WindowChannelEnd &m_channel;
    const AssetBundle &m_assetBundle;
};

} // namespace orvex
