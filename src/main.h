#pragma once

#include "channel/window_channel.h"
#include "core/asset_bundle.h"
#include "core/build_settings.h"
#include "core/clock.h"
#include "platform/desktop_proxy.h"
#include "platform/environment.h"
#include "platform/protected_store.h"
#include "services/system_proxy.h"
#include "services/tunnel_runtime.h"

#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

class QQuickView;

namespace orvex {

class AppController;
class FileAppPreferenceStore;
class OrvexExitApi;
class OrvexProxyApp;
class RelayAppUpdateService;
class SecureCredentialStore;
class WindowsConnectionNotifier;

// What the shell gives the library when it starts it.
struct ShellHost
{
    // The window the UI is shown in; it outlives the library.
    QQuickView &view;
    // The shell's start-up arguments, passed on unchanged (the library has no options).
    QStringList arguments;
    // Ends the application for good, as the tray's "Exit" does.
    std::function<void()> requestExit;
};

// Which proxy setting the runtime switches: Windows' Internet Settings there;
// here the setting of the desktop in use, or none (the user sets it by hand).
struct ProxySwitchChoice
{
    // A colon-separated list of desktop names, most specific first.
    std::optional<QString> currentDesktop = platform::environmentVariable("XDG_CURRENT_DESKTOP");
    // Where Windows' Internet Settings are switched.
    SystemProxySettings internetSettings;
    // Where a Linux desktop keeps its setting.
    platform::DesktopProxyStoreOptions desktopStore;
    // A Linux desktop's switch keeps its backup in its OrvexProxy sub-folder;
    // unset or empty means the temporary folder.
    std::optional<QString> desktopBackupFolder = platform::localAppDataFolder();
};

// Where the composition's services look; the defaults are the product's
// fixed settings and the process environment.
struct CompositionSettings
{
    QString relayApiBaseUrl = settings::relayApiBaseUrl();
    // The IP information service that classifies networks (plain HTTP).
    QString ipInfoBaseUrl = QString::fromLatin1(settings::kIpInfoBaseUrl);
    // The preference folder and the installer's consent file: LOCALAPPDATA (here
    // its stand-in); none or empty means the working folder.
    std::optional<QString> localAppData = platform::localAppDataFolder();
    // The protected store's folder.
    std::optional<QString> roamingAppData = platform::roamingAppDataFolder();
    // Whether the protected store's entries live in the session's Secret
    // Service instead of the protected file; none: startApplication asks the
    // session bus whether one runs.
    std::optional<bool> secretService;
    TunnelRuntimeSettings runtime;
    ProxySwitchChoice proxySwitch;
};

// One of every service, the controller and the root UI object, built once
// per process in this order and living until it ends. Construction does no
// input or output: the home screen starts the work once the window is first on screen.
class AppComposition
{
public:
    AppComposition(ShellHost host, CompositionSettings settings = {});
    ~AppComposition();

    // Loads the UI into the shell's view; the home screen starts when the view is first exposed.
    void start();

    // The shell's end of the window channel.
    WindowChannelEnd &shellChannel();
    // Ends the home screen and awaits the controller's disposal: the local
    // proxy and the agent stop and the user's proxy setting is put back.
    QCoro::Task<> shutdown();

private:
    QQuickView &m_view;
    WindowChannel m_channel;
    ResourceAssetBundle m_assets;
    SystemClock m_clock;
    std::unique_ptr<platform::ProtectedStore> m_protectedStore;
    std::unique_ptr<OrvexExitApi> m_api;
    std::unique_ptr<SecureCredentialStore> m_credentials;
    std::unique_ptr<FileAppPreferenceStore> m_preferences;
    std::unique_ptr<ProcessTunnelRuntime> m_runtime;
    std::unique_ptr<RelayAppUpdateService> m_updates;
    std::unique_ptr<WindowsConnectionNotifier> m_notifier;
    std::unique_ptr<AppController> m_controller;
    std::unique_ptr<OrvexProxyApp> m_app;
};

// The library's entry: carries the protected store's file over from its
// previous folder (the one awaited step), then builds the composition and
// starts the UI in the shell's window.
QCoro::Task<std::unique_ptr<AppComposition>> startApplication(ShellHost host,
                                                              CompositionSettings settings = {});

} // namespace orvex
