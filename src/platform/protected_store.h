#pragma once

#include "platform/data_protector.h"

#include <QList>
#include <QString>

#include <memory>
#include <optional>
#include <utility>

namespace orvex::platform {

// The protected per-user key-value store: text keys and values, all entries
// in one data file holding the sealed UTF-8 JSON object of every entry.
class ProtectedStore
{
public:
    virtual ~ProtectedStore() = default;
    virtual std::optional<QString> read(const QString &key) = 0;
    virtual void write(const QString &key, const QString &value) = 0;
    virtual void remove(const QString &key) = 0;
};

class FileProtectedStore final : public ProtectedStore
{
public:
    // The file name every folder of the store uses for its data file.
    static const QString kDataFileName;

    FileProtectedStore(QString dataFile, std::unique_ptr<DataProtector> protector);

    // A data file that is not ours (the protector says so), or whose content
    // is not a JSON object, is deleted and the call fails: it is never
    // trusted. When unsealing fails for another reason the file stays.
    std::optional<QString> read(const QString &key) override;
    void write(const QString &key, const QString &value) override;
    void remove(const QString &key) override;

    // Every entry, in the file's order (under the same rules as read).
    QList<std::pair<QString, QString>> entries();
    // Deletes the data file; fails when it stays.
    void erase();

    const QString &dataFile() const { return m_dataFile; }

private:
    class Entries;
    Entries load();
    void save(const Entries &entries);

    QString m_dataFile;
    std::unique_ptr<DataProtector> m_protector;
};

} // namespace orvex::platform
