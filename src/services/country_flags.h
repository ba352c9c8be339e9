#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

namespace orvex {

// The side of the square flag picture sent with a notification.
inline constexpr int kFlagIconSize = 64;

// "assets/flags/" + the code in lower case + ".png"; neither the code nor the
// asset is checked.
QString countryFlagAsset(const QString &country);

// The encoded image scaled to fit a kFlagIconSize square, keeping its aspect
// ratio and centred on a transparent ground, as straight-alpha RGBA bytes,
// rows top to bottom. None when the bytes are not a picture.
std::optional<QByteArray> flagIconPixels(const QByteArray &encodedImage);

} // namespace orvex
