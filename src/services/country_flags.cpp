/*
 * Maps a country code to its flag asset path and renders the decoded image into a square RGBA byte
 * buffer of kFlagIconSize pixels per side. The flag keeps its aspect ratio and is centred on
 * transparent margins.
 */
#include "services/country_flags.h"

#include <QImage>
#include <QPainter>
#include <QRectF>

#include <algorithm>

namespace orvex {

QString countryFlagAsset(const QString &country)
{
    // For example, "DE" gives "assets/flags/de.png"; the code is only lowercased and not otherwise
    // checked.
    return QStringLiteral("assets/flags/") + country.toLower() + QStringLiteral(".png");
}

std::optional<QByteArray> flagIconPixels(const QByteArray &encodedImage)
{
    const QImage flag = QImage::fromData(encodedImage);
    if (flag.isNull() || flag.width() <= 0 || flag.height() <= 0)
        return std::nullopt;

    // Scaling by the longer side makes the flag fit the square; with a 32-pixel icon, a 64×48 flag
    // scales by 0.5 to 32×24 and sits 4 pixels from the top.
    const qreal scale = qreal(kFlagIconSize) / std::max(flag.width(), flag.height());
    const qreal width = flag.width() * scale;
    const qreal height = flag.height() * scale;
    const QRectF target((kFlagIconSize - width) / 2, (kFlagIconSize - height) / 2, width, height);

    // Drawn premultiplied (what the painter blends in), read back straight.
    QImage canvas(kFlagIconSize, kFlagIconSize, QImage::Format_ARGB32_Premultiplied);
    if (canvas.isNull())
        return std::nullopt;
    canvas.fill(Qt::transparent);
    {
        QPainter painter(&canvas);
        // Bilinear filtering: the medium quality between nearest pixel and mipmapped.
        painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
        painter.drawImage(target, flag, QRectF(flag.rect()));
    }

    const QImage straight = canvas.convertToFormat(QImage::Format_RGBA8888);
    QByteArray pixels;
    pixels.reserve(kFlagIconSize * kFlagIconSize * 4);
    // Rows are copied one at a time, width×4 bytes each, so the buffer is tightly packed whatever
    // padding QImage keeps per scan line.
    for (int row = 0; row < kFlagIconSize; ++row)
        pixels.append(reinterpret_cast<const char *>(straight.constScanLine(row)), kFlagIconSize * 4);
    return pixels;
}

} // namespace orvex
