#pragma once

#include "core/clock.h"
#include "core/shared_result.h"
#include "core/step_marks.h"
#include "models/exit_node.h"
#include "services/service_interfaces.h"

#include <QDateTime>
#include <QHostAddress>
#include <QList>
#include <QMetaObject>
#include <QObject>
#include <QString>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <random>

namespace orvex {

// A selectable location, built from the exits.
struct ExitLocation
{
    QString country;   // upper case
    QString city;      // may be empty
    QString label;

    friend bool operator==(const ExitLocation &, const ExitLocation &) = default;
};

// The key of the random choice.
inline const QString kRandomLocationKey = QStringLiteral("random");

// Country, U+0000, city: the key of an exit or a location.
QString locationKey(const QString &country, const QString &city);

struct AppControllerServices
{
    ExitApi &api;
    CredentialStore &credentials;
    ConnectionNotifier &notifier;
    AppPreferenceStore &preferences;
    TunnelRuntime &runtime;
    AppUpdateService &updates;
    Clock &clock;
    // The name sent at registration; the computer's host name when none.
    std::optional<QString> deviceName = std::nullopt;
    // Computes the local network signature; _localNetworkSignature when empty.
    std::function<QCoro::Task<QString>()> networkSignatureSource = {};
    // Seed of the random location choice; unseeded (random) when none.
    std::optional<std::uint32_t> randomSeed = std::nullopt;
    // The steps of a connect, for a measurement's breakdown.
    StepMarks stepMarks = {};
};

// The one application state and the owner of every user operation. Listeners
// of changed() run synchronously, in connection order, at the points each
// operation names; writing a field announces nothing by itself.
//
// Lifetime: the periodic refresh and the runtime subscription are cut by
// dispose() and by destruction. Work already started without waiting (a
// refresh in flight, a recovery, a restore) may still resume afterwards, but
// after dispose() the runtime refuses to start anything; the controller is
// meant to live until the process ends, as the composition builds it; the
// short detached steps (exit network lookup, update check) check a guard and
// stop quietly if it is gone.
class AppController : public QObject
{
    Q_OBJECT

public:
    explicit AppController(AppControllerServices services, QObject *parent = nullptr);
    ~AppController() override;

    // --- state fields -----------------------------------------------------
    bool initialized() const { return m_initialized; }
    bool needsTerms() const { return m_needsTerms; }
    const QString &consumerToken() const { return m_consumerToken; }
    const QString &contributorToken() const { return m_contributorToken; }
    bool activating() const { return m_activating; }
    bool deviceBlocked() const { return m_deviceBlocked; }
    bool reactivationScheduled() const { return m_reactivationScheduled; }
    const std::optional<NetworkEligibility> &networkEligibility() const { return m_networkEligibility; }
    const std::optional<QString> &networkSignature() const { return m_networkSignature; }
    const CommunityStatus &communityStatus() const { return m_communityStatus; }
    bool sharingStoppedByUser() const { return m_sharingStoppedByUser; }
    const QList<ExitNode> &exits() const { return m_exits; }
    bool relayReachable() const { return m_relayReachable; }
    bool relayOffline() const { return m_relayOffline; }
    bool refreshing() const { return m_refreshing; }
    const QString &selectedLocationKey() const { return m_selectedLocationKey; }
    const std::optional<ExitLocation> &connectedLocation() const { return m_connectedLocation; }
    const QString &exitAddress() const { return m_exitAddress; }
    const std::optional<NetworkEligibility> &exitNetwork() const { return m_exitNetwork; }
    const std::optional<QDateTime> &connectedAt() const { return m_connectedAt; }
    bool busy() const { return m_busy; }
    const AppPreferences &preferences() const { return m_preferences; }
    bool restoring() const { return m_restoring; }
    const std::optional<QDateTime> &lastRecoveryAt() const { return m_lastRecoveryAt; }
    const std::optional<QDateTime> &lastShowRefreshAt() const { return m_lastShowRefreshAt; }
    const std::optional<AppUpdate> &availableUpdate() const { return m_availableUpdate; }
    bool updateChecked() const { return m_updateChecked; }
    bool updateRequired() const { return m_updateRequired; }
    bool installingUpdate() const { return m_installingUpdate; }
    const std::optional<double> &updateProgress() const { return m_updateProgress; }
    const std::optional<QString> &errorMessage() const { return m_errorMessage; }

    // --- derived values (no side effects, no announcement) -----------------
    bool connected() const;
    bool sharing() const;
    bool supportsNativeTunnel() const;
    // Whether connecting points the desktop's proxy setting at the local proxy.
    bool desktopProxySwitched() const;
    bool canShare() const;
    bool available() const;
    bool randomLocationSelected() const;
    QList<ExitLocation> locations() const;
    std::optional<ExitLocation> selectedLocation() const;
    std::optional<NetworkEligibility> connectedNetwork() const;

    // --- start-up and refresh ----------------------------------------------
    QCoro::Task<> initialize();
    QCoro::Task<> refreshExits(bool silent = false);
    QCoro::Task<> retryRelay();
    QCoro::Task<> checkNetworkAgain();
    QCoro::Task<> refreshOnShow();

    // --- connection ----------------------------------------------------------
    QCoro::Task<> toggleConnection();
    QCoro::Task<> selectLocation(QString key);

    // --- onboarding and sharing ---------------------------------------------
    QCoro::Task<> acceptTerms();
    QCoro::Task<> activateWithInvite(QString inviteCode);
    QCoro::Task<> startSharing();
    QCoro::Task<> stopSharing();
    QCoro::Task<> refreshCommunityStatus();

    // --- updates ---------------------------------------------------------------
    QCoro::Task<std::optional<AppUpdate>> checkForUpdateNow();
    QCoro::Task<> installAvailableUpdate();

    // --- immediate ---------------------------------------------------------------
    void clearError();

    // --- the end -----------------------------------------------------------------
    // Cuts the refresh and the runtime subscription at once, then waits for the
    // runtime's disposal and closes the relay client. Once it completes no
    // companion runs and the user's proxy setting is back; every later runtime
    // operation that would start a process or touch the proxy fails. Later
    // calls share the first one's outcome.
    QCoro::Task<> dispose();

    // The sentence shown for a failure: its display text without the first
    // "Exception: ", "HttpException: ", "Bad state: " and "Unsupported operation: ".
    static QString friendlyError(const std::exception_ptr &error);

    static const QString kTermsVersion;

    // One interface address seen by the network signature.
    struct InterfaceAddress
    {
        QString interfaceName;
        QHostAddress address;
    };
    // "name=address" for every address that is neither loopback nor
    // link-local, sorted by UTF-16 code units and joined with ",".
    static QString networkSignatureOf(const QList<InterfaceAddress> &addresses);

    static constexpr std::chrono::milliseconds kRefreshPeriod{15000};
    static constexpr std::chrono::milliseconds kShowRefreshDebounce{3000};
    static constexpr std::chrono::milliseconds kRecoveryInterval{30000};
    static constexpr std::chrono::milliseconds kExitCheckRetryDelay{1000};

signals:
    void changed();

private:
    void announce();
    void setError(const std::exception_ptr &error);
    // The shape of the connection and sharing operations: set busy, clear the
    // error and announce; run the work, keeping its failure as the error;
    // reset busy and announce. The caller checks busy first.
    QCoro::Task<> _runBusy(std::function<QCoro::Task<>()> work);
    // Stops the local proxy, ending the verified connection.
    QCoro::Task<> _stopLocalProxy();
    QCoro::Task<> _dispose();
    // Connecting and sharing need a usable network and no required update.
    void _requireUsableNetwork() const;
    // The failure a connect or a sharing start must end with because a gate
    // closed while it waited (a required update, a forgotten device, an
    // unusable network), or none.
    std::exception_ptr _closedGate() const;

    // start-up and refresh
    QCoro::Task<> _initialize();
    QCoro::Task<> _refreshState();
    QCoro::Task<> _recheckNetwork(bool silent = true);
    QCoro::Task<bool> _networkChanged();
    static QCoro::Task<QString> _localNetworkSignature();
    QCoro::Task<> _refreshInBackground();
    QCoro::Task<> _handleRefreshFailure(std::exception_ptr failure, bool silent);
    QCoro::Task<> _startWithDevice();
    QCoro::Task<> _restorePreviousState();
    void _handleRuntimeChange();
    QCoro::Task<> _recoverDroppedConnection();

    // connection
    // Needs sharing to be active; connects to the chosen (or a random)
    // location and remembers the resume flag on.
    QCoro::Task<> _connectChosenLocation();
    std::optional<ExitLocation> _locationToConnect();
    QCoro::Task<> _connectVerified(ExitLocation location);
    QCoro::Task<QString> _detectExitAddressWithRetry();
    QCoro::Task<> _lookupExitNetwork(QString address);
    QCoro::Task<> _rememberState(std::optional<bool> connectionEnabled = std::nullopt);

    // onboarding and sharing
    QCoro::Task<> _activate(QString inviteCode);
    static QString _activationFailure(const std::exception_ptr &error);
    QCoro::Task<> _acceptProvisionedConsent();
    QCoro::Task<> _forgetDevice();

    // updates
    bool _updateIsRequired() const;
    QCoro::Task<> _checkForUpdateOnce();
    QCoro::Task<> _refreshUpdate();
    QCoro::Task<> _stopForRequiredUpdate();
    QCoro::Task<> _prepareForInstall();

    // services and fixed members
    ExitApi &m_api;
    CredentialStore &m_credentials;
    ConnectionNotifier &m_notifier;
    AppPreferenceStore &m_preferenceStore;
    TunnelRuntime &m_runtime;
    AppUpdateService &m_updates;
    Clock &m_clock;
    std::optional<QString> m_deviceName;
    std::function<QCoro::Task<QString>()> m_networkSignatureSource;
    std::mt19937 m_randomGenerator;
    StepMarks m_stepMarks;

    // handles
    QMetaObject::Connection m_runtimeSubscription;
    std::unique_ptr<PeriodicTimer> m_refreshTimer;
    SharedResult<void> m_initialization;
    SharedResult<void> m_disposal;

    // state
    bool m_initialized = false;
    bool m_needsTerms = false;
    QString m_consumerToken;
    QString m_contributorToken;
    bool m_activating = false;
    bool m_deviceBlocked = false;
    bool m_reactivationScheduled = false;
    std::optional<NetworkEligibility> m_networkEligibility;
    std::optional<QString> m_networkSignature;
    CommunityStatus m_communityStatus = CommunityStatus::empty();
    bool m_sharingStoppedByUser = false;
    QList<ExitNode> m_exits;
    bool m_relayReachable = false;
    bool m_relayOffline = false;
    bool m_refreshing = false;
    QString m_selectedLocationKey = kRandomLocationKey;
    std::optional<ExitLocation> m_connectedLocation;
    QString m_exitAddress;
    std::optional<NetworkEligibility> m_exitNetwork;
    std::optional<QDateTime> m_connectedAt;
    bool m_busy = false;
    AppPreferences m_preferences = AppPreferences::defaults();
    bool m_restoring = false;
    std::optional<QDateTime> m_lastRecoveryAt;
    std::optional<QDateTime> m_lastShowRefreshAt;
    std::optional<AppUpdate> m_availableUpdate;
    bool m_updateChecked = false;
    bool m_updateRequired = false;
    bool m_installingUpdate = false;
    std::optional<double> m_updateProgress;
    std::optional<QString> m_errorMessage;
};

} // namespace orvex
