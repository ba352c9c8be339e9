/*
 * Reflows hard-wrapped terms text: lines are trimmed at the end, long ones are joined to the next
 * with a space, then runs of line ends are capped at two and the whole text is trimmed.
 */
#include "screens/terms_reflow.h"

#include <QStringList>

namespace orvex::rules {

namespace {

bool isTermsWhiteSpace(QChar c)
{
    const char16_t u = c.unicode();
    // The trim helpers treat exactly this fixed set of code points as white space.
    return (u >= 0x09 && u <= 0x0D) || u == 0x20 || u == 0x85 || u == 0xA0 || u == 0x1680
        || (u >= 0x2000 && u <= 0x200A) || u == 0x2028 || u == 0x2029 || u == 0x202F || u == 0x205F
        || u == 0x3000 || u == 0xFEFF;
}

QString trimmedEnd(const QString &text)
{
    qsizetype end = text.size();
    while (end > 0 && isTermsWhiteSpace(text.at(end - 1)))
        --end;
    return text.left(end);
}

QString trimmedStart(const QString &text)
{
    qsizetype start = 0;
    while (start < text.size() && isTermsWhiteSpace(text.at(start)))
        ++start;
    return text.mid(start);
}

} // namespace

QString reflowTerms(const QString &raw)
{
    constexpr qsizetype kShortLine = 55;
    QString text = raw;
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    QString output;
    QString previous;
    for (const QString &rawLine : text.split(QLatin1Char('\n'))) {
        const QString line = trimmedEnd(rawLine);
        if (line.isEmpty()) {
            output += QStringLiteral("\n\n");
        } else if (previous.size() < kShortLine) {
            if (!previous.isEmpty())
                output += QLatin1Char('\n');
            output += line;
        } else {
            // A continued line loses its leading indentation; a line after a short one keeps its
            // own.
            output += QLatin1Char(' ') + trimmedStart(line);
        }
        previous = line;
    }
    QString collapsed;
    qsizetype newlines = 0;
    for (QChar c : output) {
        if (c == QLatin1Char('\n')) {
            ++newlines;
            continue;
        }
        // Line ends are written only before the next visible character, so three blank lines
        // shrink to one empty line and trailing line ends never reach the result.
        collapsed += QString(qMin<qsizetype>(newlines, 2), QLatin1Char('\n'));
        newlines = 0;
        collapsed += c;
    }
    // Trailing line ends go with the trailing white space.
    return trimmedEnd(trimmedStart(collapsed));
}

} // namespace orvex::rules
