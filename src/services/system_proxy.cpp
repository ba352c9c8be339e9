#include "services/system_proxy.h"

#include "core/atomic_file.h"
#include "core/errors.h"
#include "platform/paths.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>

#include <qcoro/qcoroprocess.h>

#include <algorithm>
#include <exception>
#include <memory>

namespace orvex {

namespace {

// The name every registry failure carries, whatever stands in for the tool here.
const QString kToolName = QStringLiteral("reg.exe");

// The managed registry values and their backup keys, saved and restored in this order.
constexpr int kManagedCount = 5;
constexpr const char *kRegistryNames[kManagedCount] = {"ProxyEnable", "ProxyServer", "ProxyOverride", "AutoConfigURL",
                                                       "AutoDetect"};
constexpr const char *kBackupKeys[kManagedCount] = {"proxyEnable", "proxyServer", "proxyOverride", "autoConfigUrl",
                                                    "autoDetect"};

// Where a restore that could not delete its backup records that the backup
// was put back (the product's own key, not one of the managed values).
const QString kProductKey = QStringLiteral("HKCU\\Software\\OrvexProxy");
const QString kRestoredBackupValue = QStringLiteral("RestoredProxyBackup");

struct ToolResult
{
    int exitCode = -1;
    QByteArray standardOutput;
    QByteArray standardError;
};

// Only the exit code decides. Windows' tool explains on standard error,
// Wine's on standard output: the message is whichever one has text.
QString toolMessage(const ToolResult &result)
{
    const QString message = QString::fromLocal8Bit(result.standardError).trimmed();
    return message.isEmpty() ? QString::fromLocal8Bit(result.standardOutput).trimmed() : message;
}

// Whether a key's listing names the sub-key: reg.exe prints sub-keys as full paths.
bool listsSubkey(const QByteArray &output, const QString &subkey)
{
    const QString ending = QLatin1Char('\\') + subkey;
    const QStringList lines = QString::fromLocal8Bit(output).split(QRegularExpression(QStringLiteral("[\r\n]+")));
    return std::any_of(lines.cbegin(), lines.cend(), [&](const QString &line) {
        const QString trimmed = line.trimmed();
        return trimmed.startsWith(QLatin1String("HKEY_"), Qt::CaseInsensitive)
               && trimmed.endsWith(ending, Qt::CaseInsensitive);
    });
}

// The backup's identity for the restored-backup record.
QString digestOf(const QByteArray &bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

QCoro::Task<ToolResult> runTool(QString program, QStringList arguments)
{
    auto process = std::make_unique<QProcess>();
    const bool started = co_await qCoro(*process).start(program, arguments);
    if (!started)
        throw ProcessError(kToolName, arguments, process->errorString());
    co_await qCoro(*process).waitForFinished(-1);
    ToolResult result;
    result.exitCode = process->exitStatus() == QProcess::NormalExit ? process->exitCode() : -1;
    result.standardOutput = process->readAllStandardOutput();
    result.standardError = process->readAllStandardError();
    co_return result;
}

} // namespace

const QString SystemProxyController::kRegistryKey =
    QStringLiteral("HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings");

const QStringList SystemProxyController::kLegacyProxyExceptions{
    QStringLiteral("100.100.1.12"), QStringLiteral("100.100.1.14"), QStringLiteral("100.100.1.199"),
    QStringLiteral("192.168.250.75"), QStringLiteral("192.168.250.11")};

SystemProxyController::SystemProxyController(SystemProxySettings settings)
    : m_settings(std::move(settings))
{
}

QString SystemProxyController::_backupFile() const
{
    const std::optional<QString> &configured = m_settings.localAppDataFolder;
    // An empty variable would put the backup at the file system's root.
    const QString base = configured && !configured->isEmpty() ? *configured : platform::temporaryFolder();
    return platform::joinPath(platform::joinPath(base, QStringLiteral("OrvexProxy")), QStringLiteral("proxy-backup.json"));
}

QCoro::Task<> SystemProxyController::enable()
{
    co_await m_queue.run([this] { return _enable(); });
}

QCoro::Task<> SystemProxyController::disable()
{
    co_await m_queue.run([this] { return _disable(); });
}

QCoro::Task<> SystemProxyController::restoreStale()
{
    co_await m_queue.run([this] { return _restoreStale(); });
}

QCoro::Task<> SystemProxyController::_enable()
{
    if (m_enabled)
        co_return;
    co_await _restoreStale();

    // A record of an earlier backup must not pass for this one: a backup with
    // the same values would count as already restored.
    co_await _forgetRestoredBackup();

    Json backup = Json::object();
    for (int i = 0; i < kManagedCount; ++i) {
        const std::optional<RegistryValue> current = co_await _readRegistry(QString::fromLatin1(kRegistryNames[i]));
        backup[kBackupKeys[i]] = proxyBackupEntry(current);
    }
    // On disk before the first change: a crash after it must find what to put back.
    const QString file = _backupFile();
    writeFileAtomically(file, json::dump(backup));

    std::exception_ptr failure;
    try {
        co_await _applySwitch();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // Roll back to what was saved; a failing rollback reports its own error instead.
        co_await _restoreFrom(file);
        std::rethrow_exception(failure);
    }
    m_enabled = true;
}

QCoro::Task<> SystemProxyController::_applySwitch()
{
    co_await _setDword(QStringLiteral("ProxyEnable"), 1);
    co_await _setString(QStringLiteral("ProxyServer"), m_settings.proxyServer);
    co_await _deleteValue(QStringLiteral("AutoConfigURL"));
    co_await _setDword(QStringLiteral("AutoDetect"), 0);
    co_await _notifyWindows();
}

QCoro::Task<> SystemProxyController::_disable()
{
    const QString file = _backupFile();
    if (QFileInfo::exists(file))
        co_await _restoreFrom(file);
    m_enabled = false;
}

QCoro::Task<> SystemProxyController::_restoreStale()
{
    const QString file = _backupFile();
    if (QFileInfo::exists(file)) {
        co_await _restoreFrom(file);
        co_return;
    }
    const bool changed = co_await _removeLegacyProxyExceptions();
    if (changed)
        co_await _notifyWindows();
}

QCoro::Task<> SystemProxyController::_restoreFrom(QString file)
{
    // Whatever the outcome, the switch can no longer be trusted to be in
    // place: a half-done restore must let the next enable switch again.
    m_enabled = false;
    m_restoreInProgress = true;
    std::exception_ptr failure;
    try {
        co_await _restoreSteps(file);
    } catch (...) {
        failure = std::current_exception();
    }
    m_restoreInProgress = false;
    if (failure)
        std::rethrow_exception(failure);
}

QCoro::Task<> SystemProxyController::_restoreSteps(QString file)
{
    QFile backupFile(file);
    if (!backupFile.open(QIODevice::ReadOnly))
        throw PlainError(QStringLiteral("Cannot read %1: %2").arg(file, backupFile.errorString()));
    const QByteArray bytes = backupFile.readAll();
    backupFile.close();
    const QString digest = digestOf(bytes);

    // Put back once only: a backup that outlived its restore (it could not be
    // deleted) holds values the user may have changed since.
    const std::optional<RegistryValue> restored = co_await _readRegistryValue(kProductKey, kRestoredBackupValue);
    if (!restored || restored->value != digest) {
        const Json backup = proxyBackupFromBytes(bytes);
        for (int i = 0; i < kManagedCount; ++i)
            co_await _restoreValue(QString::fromLatin1(kRegistryNames[i]), json::member(backup, kBackupKeys[i]));
        co_await _removeLegacyProxyExceptions();
        co_await _notifyWindows();
    }
    if (!QFile::remove(file) && QFileInfo::exists(file)) {
        if (!restored || restored->value != digest)
            co_await _setString(kRestoredBackupValue, digest, QStringLiteral("REG_SZ"), kProductKey);
        throw PlainError(QStringLiteral("Cannot delete %1").arg(file));
    }
    if (restored)
        co_await _forgetRestoredBackup();
}

QCoro::Task<> SystemProxyController::_forgetRestoredBackup()
{
    const std::optional<RegistryValue> restored = co_await _readRegistryValue(kProductKey, kRestoredBackupValue);
    if (!restored)
        co_return;
    const QStringList arguments{QStringLiteral("delete"), kProductKey, QStringLiteral("/v"), kRestoredBackupValue,
                                QStringLiteral("/f")};
    co_await _runRegistry(arguments);
}

QCoro::Task<> SystemProxyController::_restoreValue(QString name, Json saved)
{
    const RegistryRestore restore = restoreOf(saved);
    switch (restore.action) {
    case RegistryRestore::Action::Delete:
        co_await _deleteValue(name);
        break;
    case RegistryRestore::Action::SetDword:
        co_await _setDword(name, restore.number);
        break;
    case RegistryRestore::Action::SetString:
        co_await _setString(name, restore.text, restore.type);
        break;
    }
}

// Argument lists are built before the co_await: GCC 12 rejects a braced list inside the awaited call.
QCoro::Task<std::optional<RegistryValue>> SystemProxyController::_readRegistry(QString name)
{
    co_return co_await _readRegistryValue(kRegistryKey, name);
}

// reg.exe answers a missing value and a failed read alike (exit code 1 and a
// message in the system's language), and a value taken for missing is
// deleted by the restore. So a value counts as missing only when a listing
// that worked shows it is not there; any other failed read fails.
QCoro::Task<std::optional<RegistryValue>> SystemProxyController::_readRegistryValue(QString key, QString name)
{
    const QStringList arguments{QStringLiteral("query"), key, QStringLiteral("/v"), name};
    const ToolResult result = co_await runTool(m_settings.registryProgram, arguments);
    if (result.exitCode == 0) {
        std::optional<RegistryValue> value = registryValueFromQueryOutput(name, result.standardOutput);
        if (!value)
            throw ProcessError(kToolName, arguments, QStringLiteral("The answer holds no value ") + name + u'.');
        co_return value;
    }
    const bool missing = co_await _listedAsMissing(key, name, false);
    if (!missing)
        throw ProcessError(kToolName, arguments, toolMessage(result));
    co_return std::nullopt;
}

// Whether a listing of `key` that worked leaves out `child` (a value, or a
// sub-key when `childIsKey`). A key whose listing fails may be missing
// itself, which its parent's listing tells in turn; a root key that cannot
// be listed tells nothing.
QCoro::Task<bool> SystemProxyController::_listedAsMissing(QString key, QString child, bool childIsKey)
{
    const QStringList arguments{QStringLiteral("query"), key};
    const ToolResult listing = co_await runTool(m_settings.registryProgram, arguments);
    if (listing.exitCode == 0)
        co_return childIsKey ? !listsSubkey(listing.standardOutput, child)
                             : !registryValueFromQueryOutput(child, listing.standardOutput);
    const qsizetype slash = key.lastIndexOf(QLatin1Char('\\'));
    if (slash < 0)
        co_return false;
    co_return co_await _listedAsMissing(key.left(slash), key.mid(slash + 1), true);
}

QCoro::Task<> SystemProxyController::_setString(QString name, QString text, QString type, QString key)
{
    const QStringList arguments{QStringLiteral("add"), key, QStringLiteral("/v"), name, QStringLiteral("/t"), type, QStringLiteral("/d"), text,
                                QStringLiteral("/f")};
    co_await _runRegistry(arguments);
}

QCoro::Task<> SystemProxyController::_setDword(QString name, qint64 number)
{
    const QStringList arguments{QStringLiteral("add"),       kRegistryKey, QStringLiteral("/v"),
                                name,             QStringLiteral("/t"),    QStringLiteral("REG_DWORD"),
                                QStringLiteral("/d"),        QString::number(number), QStringLiteral("/f")};
    co_await _runRegistry(arguments);
}

QCoro::Task<> SystemProxyController::_deleteValue(QString name)
{
    // A value that is already gone is what we want; the result does not matter.
    const QStringList arguments{QStringLiteral("delete"), kRegistryKey, QStringLiteral("/v"), name, QStringLiteral("/f")};
    co_await runTool(m_settings.registryProgram, arguments);
}

QCoro::Task<> SystemProxyController::_runRegistry(QStringList arguments)
{
    const ToolResult result = co_await runTool(m_settings.registryProgram, arguments);
    if (result.exitCode != 0)
        throw ProcessError(kToolName, arguments, toolMessage(result));
}

QString SystemProxyController::withoutLegacyProxyExceptions(QString list)
{
    QStringList kept;
    for (const QString &entry : list.split(QLatin1Char(';'))) {
        const QString trimmed = entry.trimmed();
        if (!trimmed.isEmpty() && !kLegacyProxyExceptions.contains(trimmed))
            kept.append(trimmed);
    }
    return kept.join(QLatin1Char(';'));
}

QCoro::Task<bool> SystemProxyController::_removeLegacyProxyExceptions()
{
    const QString name = QStringLiteral("ProxyOverride");
    const std::optional<RegistryValue> current = co_await _readRegistry(name);
    if (!current || current->type != QLatin1String("REG_SZ"))
        co_return false;
    const QString cleaned = withoutLegacyProxyExceptions(current->value);
    if (cleaned == current->value)
        co_return false;
    if (!cleaned.isEmpty())
        co_await _setString(name, cleaned);
    else
        co_await _deleteValue(name);
    co_return true;
}

QCoro::Task<> SystemProxyController::_notifyWindows()
{
    co_await m_settings.notifySettingsChanged();
}

} // namespace orvex
