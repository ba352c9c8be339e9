/*
 * Replaces a file's content in one step through QSaveFile, after creating its folder, and raises a
 * PlainError at each step that fails.
 */
#include "core/atomic_file.h"

#include "core/errors.h"

#include <QDir>
#include <QFileInfo>
#include <QSaveFile>

namespace orvex {

void writeFileAtomically(const QString &path, const QByteArray &content)
{
    const QString folder = QFileInfo(path).absolutePath();
    if (!QDir().mkpath(folder))
        throw PlainError(QStringLiteral("Cannot create the folder %1.").arg(folder));
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        throw PlainError(QStringLiteral("Cannot open %1 for writing: %2").arg(path, file.errorString()));
    // A short write also counts as a failure; when commit() is never reached, QSaveFile discards
    // its temporary file and the old file stays as it was.
    if (file.write(content) != content.size() || !file.commit())
        throw PlainError(QStringLiteral("Cannot write %1: %2").arg(path, file.errorString()));
}

} // namespace orvex
