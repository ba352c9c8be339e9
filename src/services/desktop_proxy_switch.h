#pragma once

#include "platform/desktop_proxy.h"
#include "services/proxy_switch.h"

#include <QString>

#include <memory>
#include <optional>

namespace orvex {

// Points a Linux desktop's own proxy setting (GNOME's, KDE's) at the local
// proxy and puts the user's own values back: every value it may touch is
// saved to a backup file before the first change, the file's existence alone
// means a restore is due (so a switch left behind by a crash is undone at the
// next start), and a restore writes back exactly what was saved, an unset
// value as unset.
//
// The store answers without waiting, so each operation runs to its end
// before any other can begin: they never overlap.
class DesktopProxySwitch final : public ProxySwitch
{
public:
    DesktopProxySwitch(std::unique_ptr<platform::DesktopProxyStore> store, QString backupFile,
                       platform::LocalProxyAddresses addresses);

    // `<localAppData>/OrvexProxy/<store>-proxy-backup.json`; the temporary
    // folder stands in for an unset or empty folder.
    static QString backupFileIn(const std::optional<QString> &localAppData, const QString &storeName);

    bool switchesDesktopSetting() const override { return true; }
    QCoro::Task<> enable() override;
    QCoro::Task<> disable() override;
    QCoro::Task<> restoreStale() override;

    bool enabled() const { return m_enabled; }

private:
    void _restoreIfDue();
    void _restore();

    std::unique_ptr<platform::DesktopProxyStore> m_store;
    QString m_backupFile;
    platform::LocalProxyAddresses m_addresses;
    bool m_enabled = false;
};

} // namespace orvex
