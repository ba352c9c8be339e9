#include "services/desktop_proxy_switch.h"

#include "core/atomic_file.h"
#include "core/errors.h"
#include "core/json.h"
#include "platform/environment.h"
#include "platform/paths.h"

#include <QFile>
#include <QFileInfo>

#include <exception>

namespace orvex {

namespace {

// The backup holds a string or null for every key of the store, nothing else.
bool isBackupOf(const Json &backup, const QStringList &keys)
{
    if (!backup.is_object() || backup.size() != static_cast<std::size_t>(keys.size()))
        return false;
    for (const QString &key : keys) {
        const auto found = backup.find(json::toStd(key));
        if (found == backup.end() || !(found->is_string() || found->is_null()))
            return false;
    }
    return true;
}

} // namespace

DesktopProxySwitch::DesktopProxySwitch(std::unique_ptr<platform::DesktopProxyStore> store, QString backupFile,
                                       platform::LocalProxyAddresses addresses)
    : m_store(std::move(store))
    , m_backupFile(std::move(backupFile))
    , m_addresses(std::move(addresses))
{
}

QString DesktopProxySwitch::backupFileIn(const std::optional<QString> &localAppData, const QString &storeName)
{
    // An empty folder would put the backup at the file system's root.
    const QString base = localAppData && !localAppData->isEmpty() ? *localAppData : platform::temporaryFolder();
    return platform::joinPath(platform::joinPath(base, QStringLiteral("OrvexProxy")),
                              storeName + QStringLiteral("-proxy-backup.json"));
}

QCoro::Task<> DesktopProxySwitch::enable()
{
    if (m_enabled)
        co_return;
    // A backup left by an earlier run goes back first: it must never be
    // overwritten with values this switch set.
    _restoreIfDue();
    const Json saved = m_store->read();
    // On disk before the first change: a crash after it must find what to put back.
    writeFileAtomically(m_backupFile, json::dump(saved));
    try {
        m_store->write(m_store->switchedValues(m_addresses));
    } catch (...) {
        const std::exception_ptr failure = std::current_exception();
        // A failing rollback reports its own error instead; the backup then stays.
        _restore();
        std::rethrow_exception(failure);
    }
    m_enabled = true;
}

QCoro::Task<> DesktopProxySwitch::disable()
{
    _restoreIfDue();
    m_enabled = false;
    co_return;
}

QCoro::Task<> DesktopProxySwitch::restoreStale()
{
    _restoreIfDue();
    co_return;
}

void DesktopProxySwitch::_restoreIfDue()
{
    if (QFileInfo::exists(m_backupFile))
        _restore();
}

void DesktopProxySwitch::_restore()
{
    // Whatever the outcome, the switch can no longer be trusted to be in place.
    m_enabled = false;
    QFile file(m_backupFile);
    if (!file.open(QIODevice::ReadOnly))
        throw PlainError(QStringLiteral("Cannot read %1: %2").arg(m_backupFile, file.errorString()));
    const QByteArray content = file.readAll();
    file.close();
    Json backup;
    try {
        backup = json::parse(content);
    } catch (const AppError &) {
        backup = nullptr;
    }
    if (!isBackupOf(backup, m_store->keys()))
        throw FormatError(QStringLiteral("Invalid OrvexProxy proxy backup."));
    m_store->write(backup);
    if (!QFile::remove(m_backupFile) && QFileInfo::exists(m_backupFile))
        throw PlainError(QStringLiteral("Cannot delete %1").arg(m_backupFile));
}

} // namespace orvex
