#pragma once

#include "controllers/app_controller.h"
#include "platform/protected_store.h"
#include "services/app_preferences.h"
#include "services/app_update_service.h"
#include "services/credential_store.h"
#include "services/exit_api.h"
#include "services/tunnel_runtime.h"
#include "support/controller_stand_ins.h"
#include "support/local_relay_network.h"
#include "support/manual_clock.h"
#include "support/runtime_settings.h"
#include "support/test_assets.h"

#include <QString>
#include <QUrl>

#include <memory>

namespace orvex::test {

// Where the product's services find the relay network a test runs, and what
// stands in for the companions.
struct ServiceAddresses
{
    QString relayApiBaseUrl;   // "https://HOST:PORT"
    QString ipInfoBaseUrl;     // "http://127.0.0.1:PORT"
    QUrl addressEchoUrl;
    QString relayHost;
    quint16 clientRelayPort = 0;
    quint16 contributorPort = 0;
    QString companionFolder;   // the real companions, or their stand-ins
};

// The local relay network's services (relay host localhost) and the real companions.
ServiceAddresses devnetAddresses(const RelayPorts &relay, quint16 infoPort, quint16 echoPort);

// The product's real services and the controller, built as the start-up
// composition builds them but on a manual clock, against a relay network run
// by the test. The user's folders, the registry stand-in's file and the
// working folder (with the relay's CA in certs/) are under `folder` for as
// long as this lives; the local proxy listens on ports picked free.
class ProductServices
{
public:
    // `stepMarks` hears the steps of a connect (the controller's, the runtime's, the settings broadcast).
    ProductServices(const QString &folder, const QByteArray &caPem, const ServiceAddresses &addresses,
                    const QString &deviceName, quint32 randomSeed, StepMarks stepMarks = {});
    ~ProductServices();   // disposes of the controller and the runtime, then restores the environment

    QString localFolder() const;
    // The protected store over the same files, opened afresh.
    std::unique_ptr<platform::FileProtectedStore> openProtectedStore() const;

    LocalProxyPorts localProxy;
    TestAssetBundle assets;
    ManualClock clock;
    std::unique_ptr<platform::FileProtectedStore> protectedStore;
    std::unique_ptr<SecureCredentialStore> credentials;
    std::unique_ptr<FileAppPreferenceStore> preferences;
    std::unique_ptr<OrvexExitApi> api;
    std::unique_ptr<RelayAppUpdateService> updates;
    std::unique_ptr<ProcessTunnelRuntime> runtime;
    RecordingNotifier notifier;
    std::unique_ptr<AppController> controller;

private:
    QString m_folder;
    QString m_previousWorkingFolder;
};

} // namespace orvex::test
