// The reflow of the terms text. Whatever the text, it only moves white space:
// every other character stays, in order. CR LF and LF line ends give the same
// result; no line of the result ends in white space, and no more than one
// empty line separates paragraphs.
#include "screens/terms_reflow.h"
#include "fuzz_check.h"

#include <QString>
#include <QStringList>

#include <cstdint>

namespace {

// The white space of the terms text, written out apart from the reflow's own.
bool isWhiteSpace(QChar c)
{
    switch (c.unicode()) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0: case 0x1680:
    case 0x2000: case 0x2001: case 0x2002: case 0x2003: case 0x2004: case 0x2005: case 0x2006: case 0x2007:
    case 0x2008: case 0x2009: case 0x200A: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
    case 0xFEFF:
        return true;
    default:
        return false;
    }
}

QString withoutWhiteSpace(const QString &text)
{
    QString kept;
    for (const QChar c : text) {
        if (!isWhiteSpace(c))
            kept += c;
    }
    return kept;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *bytes, std::size_t size)
{
    const QString raw = QString::fromUtf8(reinterpret_cast<const char *>(bytes), static_cast<qsizetype>(size));
    const QString reflowed = orvex::rules::reflowTerms(raw);

    FUZZ_CHECK(withoutWhiteSpace(reflowed) == withoutWhiteSpace(raw));
    QString windows = raw;
    windows.replace(QLatin1Char('\n'), QStringLiteral("\r\n"));
    FUZZ_CHECK(orvex::rules::reflowTerms(windows) == reflowed);
    FUZZ_CHECK(!reflowed.contains(QStringLiteral("\n\n\n")));
    if (!reflowed.isEmpty())
        FUZZ_CHECK(!isWhiteSpace(reflowed.front()) && !isWhiteSpace(reflowed.back()));
    for (const QString &line : reflowed.split(QLatin1Char('\n'))) {
        if (!line.isEmpty())
            FUZZ_CHECK(!isWhiteSpace(line.back()));
    }
    return 0;
}
