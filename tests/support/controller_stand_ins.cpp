/*
 * Supplies fixed answers in place of the host's version, machine identity and local network, a
 * notifier that only records, and a system proxy controller over the given folder. That
 * controller's settings-change notice is noBroadcast, which completes at once and does nothing.
 */
#include "support/controller_stand_ins.h"

#include "services/system_proxy.h"

namespace orvex::test {

QCoro::Task<> RecordingNotifier::connected(QString country, QString label)
{
    // Joined with '|' so a test compares one string per notification.
    shown.append(country + QLatin1Char('|') + label);
    co_return;
}

QCoro::Task<QString> fixedAppVersion()
{
    co_return QStringLiteral("1.8.6");
}

QCoro::Task<QString> fixedMachineId()
{
    co_return QStringLiteral("test-machine");
}

QCoro::Task<QString> steadyNetworkSignature()
{
    co_return QStringLiteral("eth0=198.51.100.20");
}

QCoro::Task<> noBroadcast()
{
    co_return;
}

std::shared_ptr<ProxySwitch> registryProxySwitch(const QString &localAppDataFolder)
{
    SystemProxySettings settings;
    settings.localAppDataFolder = localAppDataFolder;
    settings.notifySettingsChanged = noBroadcast;
    return std::make_shared<SystemProxyController>(settings);
}

} // namespace orvex::test
