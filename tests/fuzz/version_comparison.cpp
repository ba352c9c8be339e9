// The version comparison the update check decides by. Over any three texts it
// is an order: never newer than itself, never newer both ways, transitive.
// It ignores what it promises to ignore (one leading "v", a "+build" suffix),
// and over versions made from three numbers it orders them as numbers do.
#include "services/update_offer.h"
#include "fuzz_check.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <QString>

#include <array>
#include <cstdint>

namespace {

QString text(FuzzedDataProvider &input)
{
    const std::string bytes = input.ConsumeRandomLengthString(40);
    return QString::fromUtf8(bytes.data(), static_cast<qsizetype>(bytes.size()));
}

// The same version spelt as the comparison must read it too.
QString withPrefixAndBuild(const QString &version, FuzzedDataProvider &input)
{
    const QString trimmed = version.trimmed();
    if (trimmed.contains(QLatin1Char('+')) || trimmed.startsWith(QLatin1Char('v')) || trimmed.startsWith(QLatin1Char('V')))
        return trimmed;
    QString spelt = trimmed;
    if (input.ConsumeBool())
        spelt.prepend(input.ConsumeBool() ? QLatin1Char('v') : QLatin1Char('V'));
    if (input.ConsumeBool())
        spelt += QLatin1Char('+') + text(input);
    return spelt;
}

using Numbers = std::array<std::uint64_t, 3>;

QString versionOf(const Numbers &numbers, int leadingZeros)
{
    return QString(leadingZeros, QLatin1Char('0')) + QString::number(numbers[0]) + QLatin1Char('.')
        + QString::number(numbers[1]) + QLatin1Char('.') + QString::number(numbers[2]);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *bytes, std::size_t size)
{
    using orvex::isNewerVersion;
    FuzzedDataProvider input(bytes, size);
    const QString a = text(input);
    const QString b = text(input);
    const QString c = text(input);

    FUZZ_CHECK(!isNewerVersion(a, a));
    FUZZ_CHECK(!(isNewerVersion(a, b) && isNewerVersion(b, a)));
    if (isNewerVersion(a, b) && isNewerVersion(b, c))
        FUZZ_CHECK(isNewerVersion(a, c));
    // Only versions of three numbers take part.
    if (isNewerVersion(a, b))
        FUZZ_CHECK(orvex::_versionParts(a) && orvex::_versionParts(b));

    const QString otherA = withPrefixAndBuild(a, input);
    FUZZ_CHECK(isNewerVersion(otherA, b) == isNewerVersion(a, b));
    FUZZ_CHECK(isNewerVersion(b, otherA) == isNewerVersion(b, a));
    FUZZ_CHECK(!isNewerVersion(otherA, a) && !isNewerVersion(a, otherA));

    // Often equal in a part, so that the later parts decide.
    Numbers x{};
    Numbers y{};
    for (std::size_t i = 0; i < x.size(); ++i) {
        x[i] = input.ConsumeIntegral<std::uint64_t>();
        y[i] = input.ConsumeBool() ? x[i] : input.ConsumeIntegral<std::uint64_t>();
    }
    const QString versionX = versionOf(x, input.ConsumeIntegralInRange(0, 2));
    const QString versionY = versionOf(y, input.ConsumeIntegralInRange(0, 2));
    FUZZ_CHECK(isNewerVersion(versionX, versionY) == (x > y));
    FUZZ_CHECK(isNewerVersion(versionY, versionX) == (y > x));
    return 0;
}
