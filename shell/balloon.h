#pragma once

#include <QByteArray>
#include <QImage>
#include <QString>
#include <QVariantMap>

#include <optional>

namespace orvex::shell {

// What a balloon shows: texts cut to what the notification area takes, and
// the sender's picture when there is a usable one.
struct Balloon
{
    static constexpr int kTitleLimit = 63;
    static constexpr int kBodyLimit = 255;
    static constexpr int kIconSideLimit = 256;

    QString title;
    QString body;
    std::optional<QImage> icon;   // none: the standard information icon
};

// The picture of `width` × `height` straight-alpha RGBA pixels, rows top to
// bottom; none when a side is outside 1..256 or the byte count differs.
std::optional<QImage> imageFromRgba(const QByteArray &rgba, int width, int height);

// The arguments of showNotification: text title and body, 32-bit iconWidth
// and iconHeight and byte array iconRgba. An entry of another type counts as
// missing; missing texts are empty.
Balloon balloonFromArguments(const QVariantMap &arguments);

} // namespace orvex::shell
