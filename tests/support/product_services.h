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
#include "support/test_assets.h"

#include <QString>

#include <memory>

namespace orvex::test {

// Where the local relay network's services listen.
struct DevnetAddresses
{
    RelayPorts relay;
    quint16 infoPort = 0;
    quint16 echoPort = 0;
};

// The product's real services and the controller, built as the start-up
// composition builds them but on a manual clock, against a local relay
// network run by the test. The user's folders, the registry stand-in's file
// and the working folder (with the relay's CA in certs/) are under `folder`
// for as long as this lives; the companions are the real ones.
class DevnetServices
{
public:
    DevnetServices(const QString &folder, const QByteArray &caPem, const DevnetAddresses &addresses);
    ~DevnetServices();   // disposes of the controller and the runtime, then restores the environment

    QString localFolder() const;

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
