// The relay's update offer. Whatever the answer holds, reading it ends in an
// accepted offer or in one of the product's own failures; an accepted offer
// keeps every promise the download relies on.
#include "core/errors.h"
#include "core/json.h"
#include "services/update_offer.h"
#include "fuzz_check.h"

#include <QByteArray>

#include <cstdint>

namespace {

bool isLowerHexDigest(const QString &text)
{
    if (text.size() != 64)
        return false;
    for (const QChar c : text) {
        const bool digit = c >= QLatin1Char('0') && c <= QLatin1Char('9');
        const bool letter = c >= QLatin1Char('a') && c <= QLatin1Char('f');
        if (!digit && !letter)
            return false;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *bytes, std::size_t size)
{
    const QByteArray answer(reinterpret_cast<const char *>(bytes), static_cast<qsizetype>(size));
    orvex::AppUpdate offer;
    try {
        offer = orvex::AppUpdate::fromJson(orvex::json::parseObject(answer));
    } catch (const orvex::AppError &) {
        return 0;
    }
    FUZZ_CHECK(!offer.version.isEmpty() && offer.version == offer.version.trimmed());
    FUZZ_CHECK(offer.downloadUrl.isValid() && offer.downloadUrl.scheme() == QLatin1String("https"));
    FUZZ_CHECK(!offer.downloadUrl.host().isEmpty());
    FUZZ_CHECK(isLowerHexDigest(offer.sha256));
    const auto signature = QByteArray::fromBase64Encoding(offer.signature.toLatin1(),
                                                          QByteArray::AbortOnBase64DecodingErrors);
    FUZZ_CHECK(signature && (*signature).size() == 64);
    FUZZ_CHECK(offer.sizeBytes >= 0);
    FUZZ_CHECK(offer.releaseNotes == offer.releaseNotes.trimmed());
    return 0;
}
