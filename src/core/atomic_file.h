#pragma once

#include <QByteArray>
#include <QString>

namespace orvex {

// Writes through a temporary file in the same folder, flushed and renamed
// over the old one, so a crash never leaves half a file. Creates missing
// folders. Fails with a PlainError carrying the file system's message.
void writeFileAtomically(const QString &path, const QByteArray &content);

} // namespace orvex
