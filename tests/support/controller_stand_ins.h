#pragma once

#include "services/proxy_switch.h"
#include "services/service_interfaces.h"

#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <memory>

// What the controller is given instead of the machine's own facts, in tests
// that run it over the product's real services.
namespace orvex::test {

// Records what the connection notification would say instead of showing a balloon.
class RecordingNotifier final : public ConnectionNotifier
{
public:
    QCoro::Task<> connected(QString country, QString label) override;
    // "<country>|<label>" per notification.
    QStringList shown;
};

// The version sent to the relay, independent of the build.
QCoro::Task<QString> fixedAppVersion();
// The machine identity sent to the relay, independent of the host.
QCoro::Task<QString> fixedMachineId();
// A local network that never changes, so no tick sees a network switch.
QCoro::Task<QString> steadyNetworkSignature();
// Tells no one of a proxy settings change.
QCoro::Task<> noBroadcast();
// The registry switch over the registry stand-in's file, its backup under
// `localAppDataFolder`, telling no one.
std::shared_ptr<ProxySwitch> registryProxySwitch(const QString &localAppDataFolder);

} // namespace orvex::test
