#pragma once

#include <QString>

namespace orvex::rules {

// Joins the hard-wrapped lines of the terms text into paragraphs: a line of
// 55 or more UTF-16 units (trailing white space not counted) continues into
// the next; shorter lines end their line; blank lines separate paragraphs by
// one empty line. CR LF and LF line ends give the same text.
QString reflowTerms(const QString &raw);

} // namespace orvex::rules
