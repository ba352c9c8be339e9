/*
 * Turns the argument map of a notification call into a Balloon. Texts are cut to their limits
 * without splitting a surrogate pair, and the icon is built from raw RGBA bytes when it is usable.
 * The map helpers accept an entry only of its exact variant type and otherwise treat it as
 * missing.
 */
#include "balloon.h"

#include <cstring>

namespace orvex::shell {

namespace {

std::optional<QString> mapString(const QVariantMap &map, const QString &key)
{
    const QVariant value = map.value(key);
    if (value.typeId() != QMetaType::QString)
        return std::nullopt;
    return value.toString();
}

// Only QMetaType::Int counts: a qlonglong or double width is treated as missing.
std::optional<int> mapInt(const QVariantMap &map, const QString &key)
{
    const QVariant value = map.value(key);
    if (value.typeId() != QMetaType::Int)
        return std::nullopt;
    return value.toInt();
}

std::optional<QByteArray> mapBytes(const QVariantMap &map, const QString &key)
{
    const QVariant value = map.value(key);
    if (value.typeId() != QMetaType::QByteArray)
        return std::nullopt;
    return value.toByteArray();
}

// At most `limit` UTF-16 units, without leaving half of a surrogate pair.
QString leftWhole(const QString &text, qsizetype limit)
{
    if (text.size() <= limit)
        return text;
    // With limit 63, if unit 62 is a high surrogate, only 62 units are kept, so its low half is
    // not left behind.
    const bool splitsPair = limit > 0 && text.at(limit - 1).isHighSurrogate();
    return text.left(splitsPair ? limit - 1 : limit);
}

} // namespace

std::optional<QImage> imageFromRgba(const QByteArray &rgba, int width, int height)
{
    // Sides are checked before any allocation.
    if (width < 1 || width > Balloon::kIconSideLimit || height < 1 || height > Balloon::kIconSideLimit)
        return std::nullopt;
    // The multiplication is done in qsizetype, so a 256 × 256 picture needs exactly 262144 bytes,
    // and a 2 × 2 one needs 16.
    const qsizetype rowBytes = qsizetype(width) * 4;
    if (rgba.size() != rowBytes * height)
        return std::nullopt;
    // Format_RGBA8888 is byte order red, green, blue, alpha, not premultiplied.
    QImage image(width, height, QImage::Format_RGBA8888);
    if (image.isNull())
        return std::nullopt;
    for (int row = 0; row < height; ++row)
        std::memcpy(image.scanLine(row), rgba.constData() + row * rowBytes, size_t(rowBytes));
    return image;
}

Balloon balloonFromArguments(const QVariantMap &arguments)
{
    Balloon balloon;
    balloon.title = leftWhole(mapString(arguments, QStringLiteral("title")).value_or(QString()), Balloon::kTitleLimit);
    balloon.body = leftWhole(mapString(arguments, QStringLiteral("body")).value_or(QString()), Balloon::kBodyLimit);
    const std::optional<int> width = mapInt(arguments, QStringLiteral("iconWidth"));
    const std::optional<int> height = mapInt(arguments, QStringLiteral("iconHeight"));
    const std::optional<QByteArray> rgba = mapBytes(arguments, QStringLiteral("iconRgba"));
    // If any of the three entries is missing or unusable, icon stays empty and the standard icon
    // is shown.
    if (width && height && rgba)
        balloon.icon = imageFromRgba(*rgba, *width, *height);
    return balloon;
}

} // namespace orvex::shell
