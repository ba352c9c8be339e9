/*
 * Reads and checks the relay's update offer and compares release versions, with no input or output
 * of its own. AppUpdate::fromJson trims the offer's fields and throws FormatError unless it finds
 * a non-empty version, an https address with a host, a lowercase hex SHA-256, a strict-Base64
 * signature of 64 bytes and a non-negative size. isNewerVersion splits both versions with
 * _versionParts and compares the three numbers in order.
 */
#include "services/update_offer.h"

#include "core/errors.h"
#include "core/json.h"

#include <QRegularExpression>
#include <QUrl>

namespace orvex {

namespace {

// The one message every rejected offer carries, whichever check failed.
const QString kInvalidOffer = QStringLiteral("The relay returned invalid update data.");

// An Ed25519 signature.
constexpr qsizetype kSignatureBytes = 64;

std::optional<quint64> parseNumber(const QString &digits)
{
    bool ok = false;
    // The pattern already admits only ASCII digits, so ok is false only on overflow, and a part
    // above 18446744073709551615 gives none; leading zeros are read away, so 1.02.3 equals 1.2.3.
    const quint64 value = digits.toULongLong(&ok, 10);
    if (!ok)
        return std::nullopt;
    return value;
}

} // namespace

std::optional<QByteArray> decodeStrictBase64(const QString &text)
{
    const auto result = QByteArray::fromBase64Encoding(text.toUtf8(), QByteArray::AbortOnBase64DecodingErrors);
    if (!result)
        return std::nullopt;
    return *result;
}

std::optional<std::array<quint64, 3>> _versionParts(QString version)
{
    // Example: " v1.2.3+build7" is trimmed, loses its v and is cut at the plus, leaving 1.2.3; a
    // pre-release such as 1.2.3-rc1 fails the pattern.
    QString text = version.trimmed();
    if (text.startsWith(QLatin1Char('v')) || text.startsWith(QLatin1Char('V')))
        text.remove(0, 1);
    const qsizetype plus = text.indexOf(QLatin1Char('+'));
    if (plus >= 0)
        text.truncate(plus);
    // [0-9] rather than \d: only ASCII digits make a version.
    static const QRegularExpression pattern(QStringLiteral("\\A([0-9]+)\\.([0-9]+)\\.([0-9]+)\\z"));
    const QRegularExpressionMatch match = pattern.match(text);
    if (!match.hasMatch())
        return std::nullopt;
    std::array<quint64, 3> parts{};
    for (int i = 0; i < 3; ++i) {
        const std::optional<quint64> number = parseNumber(match.captured(i + 1));
        if (!number)
            return std::nullopt;
        parts[static_cast<std::size_t>(i)] = *number;
    }
    return parts;
}

bool isNewerVersion(const QString &candidate, const QString &current)
{
    const auto candidateParts = _versionParts(candidate);
    const auto currentParts = _versionParts(current);
    if (!candidateParts || !currentParts)
        return false;
    // std::array compares part by part from the left, so 1.10.0 is newer than 1.9.9, and equal
    // versions are not newer.
    return *candidateParts > *currentParts;
}

AppUpdate AppUpdate::fromJson(const Json &object)
{
    AppUpdate update;
    update.version = json::text(object, "version").trimmed();
    const QString urlText = json::text(object, "download_url").trimmed();
    // Lowered before the check, so an uppercase hex digest still passes the lowercase-only
    // pattern.
    update.sha256 = json::text(object, "sha256").trimmed().toLower();
    update.signature = json::text(object, "signature").trimmed();
    update.sizeBytes = json::integer(object, "size_bytes");

    update.downloadUrl = QUrl(urlText, QUrl::TolerantMode);
    const std::optional<QByteArray> signature = decodeStrictBase64(update.signature);
    static const QRegularExpression digestPattern(QStringLiteral("\\A[a-f0-9]{64}\\z"));

    // An https address without a host could never be downloaded.
    const bool valid = !update.version.isEmpty() && update.downloadUrl.isValid()
        && update.downloadUrl.scheme() == QLatin1String("https") && !update.downloadUrl.host().isEmpty()
        && digestPattern.match(update.sha256).hasMatch() && signature && signature->size() == kSignatureBytes
        && update.sizeBytes >= 0;
    if (!valid)
        throw FormatError(kInvalidOffer);

    // Read only once the offer is valid; neither field takes part in the check.
    update.releaseNotes = json::text(object, "release_notes").trimmed();
    update.required = json::isTrue(object, "required");
    return update;
}

} // namespace orvex
