/*
 * Keeps every entry in one file holding a sealed JSON object, unsealed and parsed whole by load
 * and resealed whole by save. read and entries call load; write and remove call load, change the
 * object and hand it to save. The protector seals and unseals the bytes, and the clear text is
 * zeroed once parsed or sealed.
 */
#include "platform/protected_store.h"

#include "core/atomic_file.h"
#include "core/errors.h"
#include "core/json.h"

#include <QFile>

namespace orvex::platform {

namespace {

// The clear text of the tokens should not linger in freed memory.
void wipe(QByteArray &plain)
{
    plain.fill('\0');
}

} // namespace

const QString FileProtectedStore::kDataFileName = QStringLiteral("orvexproxy_secure_storage.dat");

class FileProtectedStore::Entries
{
public:
    Json object = Json::object();
};

FileProtectedStore::FileProtectedStore(QString dataFile, std::unique_ptr<DataProtector> protector)
    : m_dataFile(std::move(dataFile))
    , m_protector(std::move(protector))
{
}

FileProtectedStore::Entries FileProtectedStore::load()
{
    QFile file(m_dataFile);
    // A missing file reads as an empty object, so the first write creates the file.
    if (!file.exists())
        return {};
    if (!file.open(QIODevice::ReadOnly))
        throw PlainError(QStringLiteral("The protected store %1 could not be read: %2").arg(m_dataFile, file.errorString()));
    const QByteArray sealed = file.readAll();
    file.close();

    Entries entries;
    // An empty optional means the protector rejects the data; a Failed unseal throws here instead
    // and the file is kept.
    std::optional<QByteArray> plain = m_protector->unprotect(sealed);
    bool trusted = plain.has_value();
    if (trusted) {
        try {
            entries.object = json::parse(*plain);
            trusted = entries.object.is_object();
        } catch (const AppError &) {
            trusted = false;
        }
        // Wiped before the trust check, so the clear text is cleared on both outcomes.
        wipe(*plain);
    }
    // Covers a rejected file, a parse error and JSON that is not an object, such as an array.
    if (!trusted) {
        QFile::remove(m_dataFile);
        throw FormatError(QStringLiteral("The protected store could not be unsealed and was deleted."));
    }
    return entries;
}

void FileProtectedStore::save(const Entries &entries)
{
    QByteArray plain = json::dump(entries.object);
    const QByteArray sealed = m_protector->protect(plain);
    wipe(plain);
    writeFileAtomically(m_dataFile, sealed);
}

std::optional<QString> FileProtectedStore::read(const QString &key)
{
    const Entries entries = load();
    // A missing key or a non-string value both read as none.
    const Json &value = json::member(entries.object, key.toStdString().c_str());
    if (!value.is_string())
        return std::nullopt;
    return QString::fromStdString(value.get<std::string>());
}

void FileProtectedStore::write(const QString &key, const QString &value)
{
    Entries entries = load();
    // Load, change, save: a file that cannot be unsealed makes write fail too.
    entries.object[key.toStdString()] = value.toStdString();
    save(entries);
}

QList<std::pair<QString, QString>> FileProtectedStore::entries()
{
    const Entries loaded = load();
    QList<std::pair<QString, QString>> result;
    // Non-string values are skipped, not reported.
    for (const auto &[key, value] : loaded.object.items()) {
        if (value.is_string())
            result.append({QString::fromStdString(key), QString::fromStdString(value.get<std::string>())});
    }
    return result;
}

void FileProtectedStore::erase()
{
    // A file that was already absent counts as deleted.
    if (!QFile::remove(m_dataFile) && QFile::exists(m_dataFile))
        throw PlainError(QStringLiteral("The protected store %1 could not be deleted.").arg(m_dataFile));
}

void FileProtectedStore::remove(const QString &key)
{
    Entries entries = load();
    // Nothing is rewritten when the key was absent.
    if (entries.object.erase(key.toStdString()) > 0)
        save(entries);
}

} // namespace orvex::platform
