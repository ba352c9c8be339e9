#include "main.h"

#include "app.h"
#include "controllers/app_controller.h"
#include "platform/data_protector.h"
#include "platform/installed_version.h"
#include "platform/secret_service.h"
#include "services/app_preferences.h"
#include "services/app_update_service.h"
#include "services/connection_notifier.h"
#include "services/credential_store.h"
#include "services/desktop_proxy_switch.h"
#include "services/exit_api.h"
#include "services/machine_id.h"

#include <QDesktopServices>
#include <QSslCertificate>
#include <QDir>

namespace orvex {

namespace {

QString storeFolder(const std::optional<QString> &roamingAppData)
{
    return roamingAppData && !roamingAppData->isEmpty() ? *roamingAppData : QDir::currentPath();
}

QCoro::Task<QString> machineIdentity()
{
    co_return co_await installedMachineId();
}

// The protected file, or the session's Secret Service that takes its entries over.
std::unique_ptr<platform::ProtectedStore> chooseProtectedStore(const CompositionSettings &settings)
{
    const SecureCredentialStore::StorageFiles files = SecureCredentialStore::storageFiles(storeFolder(settings.roamingAppData));
    auto file = std::make_unique<platform::FileProtectedStore>(files.dataFile,
                                                               platform::createUserDataProtector(files.keyFile));
    if (settings.secretService.value_or(false))
        return platform::openSecretServiceStore(std::move(file));
    return file;
}

// The one place that decides which proxy setting the runtime switches.
std::shared_ptr<ProxySwitch> chooseProxySwitch(const CompositionSettings &settings)
{
    const ProxySwitchChoice &choice = settings.proxySwitch;
    const platform::DesktopProxySetting setting = platform::desktopProxySetting(choice.currentDesktop);
    if (setting == platform::DesktopProxySetting::WindowsInternetSettings)
        return std::make_shared<SystemProxyController>(choice.internetSettings);
    std::unique_ptr<platform::DesktopProxyStore> store = platform::openDesktopProxyStore(setting, choice.desktopStore);
    if (!store)
        return std::make_shared<ProxySetByHand>();
    const QString backupFile = DesktopProxySwitch::backupFileIn(choice.desktopBackupFolder, store->name());
    // Where the runtime's local proxy listens.
    const TunnelRuntimeSettings &runtime = settings.runtime;
    return std::make_shared<DesktopProxySwitch>(
        std::move(store), backupFile,
        platform::LocalProxyAddresses{runtime.localHost, runtime.httpPort, runtime.socksPort});
}

} // namespace

AppComposition::AppComposition(ShellHost host, CompositionSettings settings)
    : m_view(host.view)
    , m_channel(QString::fromLatin1(settings::kWindowChannel))
    , m_protectedStore(chooseProtectedStore(settings))
{
    m_api = std::make_unique<OrvexExitApi>(settings.relayApiBaseUrl, m_assets, &installedAppVersion, &machineIdentity,
                                           m_clock, settings.ipInfoBaseUrl);
    m_credentials = std::make_unique<SecureCredentialStore>(*m_protectedStore, settings.localAppData);
    m_preferences = std::make_unique<FileAppPreferenceStore>(settings.localAppData);
    // Development builds also trust their own CA for the exit check (the
    // roots are compiled into the resources, so this reads no file).
    if (settings::kHasExtraTrustedRoots && settings.runtime.extraEchoRoots.isEmpty())
        settings.runtime.extraEchoRoots =
            QSslCertificate::fromData(m_assets.load(QString::fromLatin1(settings::kExtraTrustedRootsAsset)));
    m_runtime = std::make_unique<ProcessTunnelRuntime>(chooseProxySwitch(settings),
                                                       settings.runtime);
    // Once the installer runs, the process ends after the home screen and the
    // controller are disposed of: companions stopped, the proxy put back.
    m_updates = std::make_unique<RelayAppUpdateService>(
        settings.relayApiBaseUrl, m_assets, &installedAppVersion, UpdateServiceDurations{},
        QString::fromLatin1(settings::kUpdatePublicKeyBase64), platform::temporaryFolder(),
        &RelayAppUpdateService::startDetached, RelayAppUpdateService::endingAfter([this] { return shutdown(); }));
    m_notifier = std::make_unique<WindowsConnectionNotifier>(m_channel.library(), m_assets,
                                                             m_runtime->switchesDesktopProxy());
    m_controller = std::make_unique<AppController>(AppControllerServices{
        .api = *m_api,
        .credentials = *m_credentials,
        .notifier = *m_notifier,
        .preferences = *m_preferences,
        .runtime = *m_runtime,
        .updates = *m_updates,
        .clock = m_clock,
        .deviceName = std::nullopt,
    });
    m_app = std::make_unique<OrvexProxyApp>(OrvexProxyAppServices{
        .controller = *m_controller,
        .channel = m_channel.library(),
        .clock = m_clock,
        .installedVersion = [] { return platform::installedProductVersion().section(QLatin1Char('+'), 0, 0); },
        .openUrl = [](const QUrl &address) { return QDesktopServices::openUrl(address); },
        .requestExit = std::move(host.requestExit),
    });
}

void AppComposition::start()
{
    m_app->start(m_view);
}

AppComposition::~AppComposition() = default;

WindowChannelEnd &AppComposition::shellChannel()
{
    return m_channel.shell();
}

QCoro::Task<> AppComposition::shutdown()
{
    co_await m_app->shutdown();
    // Also when the home screen never started; a second caller awaits the
    // disposal already running instead of returning before it ends.
    co_await m_controller->dispose();
}

namespace {

// Outside the coroutine, so a failing start unwinds as plain code does.
std::unique_ptr<AppComposition> composeAndStart(ShellHost host, CompositionSettings settings)
{
    auto composition = std::make_unique<AppComposition>(std::move(host), std::move(settings));
    composition->start();
    return composition;
}

} // namespace

QCoro::Task<std::unique_ptr<AppComposition>> startApplication(ShellHost host, CompositionSettings settings)
{
    // Before any service exists, so no credential is read before the file is in place.
    co_await SecureCredentialStore::recoverWindowsStorage(settings.roamingAppData);
    if (!settings.secretService)
        settings.secretService = platform::secretServiceAvailable();
    co_return composeAndStart(std::move(host), std::move(settings));
}

} // namespace orvex
