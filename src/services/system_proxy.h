#pragma once

#include "core/build_settings.h"
#include "core/operation_queue.h"
#include "core/json.h"
#include "platform/environment.h"
#include "platform/registry_tool.h"
#include "platform/settings_broadcast.h"
#include "services/proxy_backup.h"
#include "services/proxy_switch.h"

#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

namespace orvex {

struct SystemProxySettings
{
    // reg.exe on Windows, the stand-in here.
    QString registryProgram = platform::registryToolProgram();
    // The backup lives in its OrvexProxy sub-folder; unset or empty means the temporary folder.
    std::optional<QString> localAppDataFolder = platform::environmentVariable("LOCALAPPDATA");
    // What enable points the per-user proxy at: the local proxy's HTTP listener.
    QString proxyServer = settings::localHttpListener();
    // Tells running programs that the per-user settings changed.
    std::function<QCoro::Task<>()> notifySettingsChanged = platform::broadcastInternetSettingsChange;
};

// Points the current user's proxy setting at the local proxy and puts the
// user's own setting back. The five values it may touch are saved to a backup
// file before the first change; the file's existence alone means a restore is
// due, so a switch left behind by a crash is undone at the next start.
class SystemProxyController final : public ProxySwitch
{
public:
    static const QString kRegistryKey;
    // Entries that older releases added to ProxyOverride; cleaned away wherever we touch it.
    static const QStringList kLegacyProxyExceptions;

    explicit SystemProxyController(SystemProxySettings settings = {});

    bool switchesDesktopSetting() const override { return true; }

    // prepareEnable, enable, disable and restoreStale run strictly one after
    // the other, in call order: each reads or writes the five values and the backup.

    // Backs up and switches the proxy; on a failed step restores the backup and fails with that step's error.
    QCoro::Task<> enable() override;
    // Reads the values ahead of the switch; the backup reaches the disk only
    // with the switch, so that a crash before it leaves nothing to put back.
    QCoro::Task<> prepareEnable() override;
    // Puts back what the last enable saved (if a backup exists).
    QCoro::Task<> disable() override;
    // Restores a backup left by an earlier run, or else only cleans legacy exceptions.
    QCoro::Task<> restoreStale() override;

    // The list split at ";", trimmed, without empty and legacy entries, joined with ";".
    static QString withoutLegacyProxyExceptions(QString list);

    bool enabled() const { return m_enabled; }
    bool restoreInProgress() const { return m_restoreInProgress; }

private:
    QString _backupFile() const;
    QCoro::Task<std::optional<RegistryValue>> _readRegistry(QString name);
    QCoro::Task<std::optional<RegistryValue>> _readRegistryValue(QString key, QString name);
    QCoro::Task<bool> _listedAsMissing(QString key, QString child, bool childIsKey);
    QCoro::Task<> _setString(QString name, QString text, QString type = QStringLiteral("REG_SZ"),
                             QString key = kRegistryKey);
    QCoro::Task<> _setDword(QString name, qint64 number);
    QCoro::Task<> _deleteValue(QString name);
    QCoro::Task<> _runRegistry(QStringList arguments);
    QCoro::Task<> _enable();
    QCoro::Task<> _readBackup();
    QCoro::Task<> _disable();
    QCoro::Task<> _restoreStale();
    QCoro::Task<> _restoreFrom(QString file);
    QCoro::Task<> _restoreSteps(QString file);
    QCoro::Task<> _forgetRestoredBackup();
    QCoro::Task<> _restoreValue(QString name, Json saved);
    QCoro::Task<bool> _removeLegacyProxyExceptions();
    QCoro::Task<> _notifyWindows();
    QCoro::Task<> _applySwitch();

    SystemProxySettings m_settings;
    bool m_enabled = false;
    bool m_restoreInProgress = false;
    // The backup of a switch not made yet, read ahead; the values are still the user's own.
    std::optional<QByteArray> m_backupReadAhead;
    OperationQueue m_queue;
};

} // namespace orvex
