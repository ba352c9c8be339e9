/*
 * Sends a "connected" notification through the window channel's showNotification method. The title
 * names the label, and the body depends on whether the desktop proxy was switched. A flag icon is
 * attached when the country's asset loads and decodes. Each kind of reply other than success
 * becomes a PlainError.
 */
#include "services/connection_notifier.h"

#include "core/build_settings.h"
#include "core/errors.h"
#include "services/country_flags.h"

namespace orvex {

WindowsConnectionNotifier::WindowsConnectionNotifier(WindowChannelEnd &channel, const AssetBundle &assetBundle,
                                                     bool desktopProxySwitched)
    : m_channel(channel)
    , m_assetBundle(assetBundle)
    , m_desktopProxySwitched(desktopProxySwitched)
{
}

QCoro::Task<> WindowsConnectionNotifier::connected(QString country, QString label)
{
    // When the desktop proxy is not switched, the body names settings::localHttpListener() as the
    // address to set in the browser.
    QVariantMap arguments{
        {QStringLiteral("title"), QString(QStringLiteral("Connected to ") + label)},
        {QStringLiteral("body"),
         m_desktopProxySwitched
             ? QStringLiteral("Your browsing now goes through OrvexProxy.")
             : QStringLiteral("Set your browser’s proxy to %1 to browse through OrvexProxy.").arg(settings::localHttpListener())},
    };
    // Without a usable flag the notification is still sent, just with no icon fields.
    if (const std::optional<QVariantMap> icon = _flagIcon(country))
        arguments.insert(*icon);

    const MethodReply reply = co_await m_channel.invokeMethod(QStringLiteral("showNotification"), arguments);
    switch (reply.kind) {
    case MethodReply::Kind::Success:
        co_return;
    case MethodReply::Kind::Error:
        // The error code and message from the shell are carried into the text of the thrown error.
        throw PlainError(QStringLiteral("The shell refused showNotification (%1): %2").arg(reply.errorCode, reply.errorMessage));
    case MethodReply::Kind::NotImplemented:
        throw PlainError(QStringLiteral("The shell does not implement showNotification on channel %1.")
                             .arg(m_channel.channelName()));
    }
}

std::optional<QVariantMap> WindowsConnectionNotifier::_flagIcon(const QString &country) const
{
    QByteArray encoded;
    try {
        // A missing asset surfaces as an AppError from load and yields no icon. Other exception
        // types still propagate.
        encoded = m_assetBundle.load(countryFlagAsset(country));
    } catch (const AppError &) {
        return std::nullopt;
    }
    const std::optional<QByteArray> pixels = flagIconPixels(encoded);
    if (!pixels)
        return std::nullopt;
    // The map carries only the icon keys; connected() merges them into its title and body
    // arguments.
    return QVariantMap{
        {QStringLiteral("iconWidth"), kFlagIconSize},
        {QStringLiteral("iconHeight"), kFlagIconSize},
        {QStringLiteral("iconRgba"), *pixels},
    };
}

} // namespace orvex
