// Start-up, the periodic refresh, and putting back what the user had before.
#include "controllers/app_controller.h"
#include "controllers/app_controller_detail.h"

#include "core/errors.h"

#include <QNetworkInterface>
#include <QPointer>

#include <algorithm>

namespace orvex {

using namespace controller_detail;

// Brings the controller up and keeps it current. initialize passes _initialize to
// m_initialization. That run subscribes to runtime changes, prepares the runtime, loads the tokens
// and preferences, then starts with the stored device or activates, and starts the periodic
// refresh. Each refresh compares a signature built from the interface addresses: a change forces
// an eligibility recheck and a restore, and otherwise only the exits are refreshed. refreshExits
// updates eligibility and exits, passing failures to _handleRefreshFailure. _restorePreviousState
// brings back sharing and then the connection when the preferences ask for them.
QCoro::Task<> AppController::initialize()
{
    co_await m_initialization.get([this] { return _initialize(); });
}

QCoro::Task<> AppController::_initialize()
{
    // m_initialized is set at the end even after a caught failure, so a later run stops here
    // instead of retrying start-up.
    if (m_initialized)
        co_return;

    // A context object: destroying the controller cuts the subscription too.
    m_runtimeSubscription = connect(&m_runtime, &TunnelRuntime::changed, this, &AppController::_handleRuntimeChange);

    try {
        co_await m_runtime.prepare();
    } catch (...) {
        // Shown, but start-up goes on: the relay state is still worth having.
        setError(std::current_exception());
    }

    try {
        const std::optional<QString> consumer = co_await m_credentials.readConsumerToken();
        const std::optional<QString> contributor = co_await m_credentials.readContributorToken();
        // Both tokens are trimmed. An absent token becomes empty, which every later check treats
        // as having no device.
        m_consumerToken = consumer.value_or(QString()).trimmed();
        m_contributorToken = contributor.value_or(QString()).trimmed();

        m_preferences = co_await m_preferenceStore.read();
        // An empty stored key means the random location.
        m_selectedLocationKey =
            m_preferences.selectedLocationKey.isEmpty() ? kRandomLocationKey : m_preferences.selectedLocationKey;

        // The first run only records the signature the later ticks compare with.
        _networkChanged();

        const bool termsAccepted = co_await m_credentials.readTermsAccepted();
        // Without accepted terms nothing starts here; acceptTerms continues from this point later.
        m_needsTerms = !termsAccepted;
        if (!m_needsTerms) {
            if (!m_consumerToken.isEmpty())
                co_await _startWithDevice();
            else
                co_await _activate(QString());
        }

        // The QPointer makes a tick after destruction do nothing, and ticks are skipped while
        // there is no token.
        m_refreshTimer = m_clock.startPeriodic(kRefreshPeriod, [self = QPointer<AppController>(this)] {
            if (self && !self->m_consumerToken.isEmpty())
                self->_refreshInBackground();
        });
    } catch (...) {
        setError(std::current_exception());
    }

    m_initialized = true;
    announce();
}

QCoro::Task<> AppController::_refreshInBackground()
{
    // A tick is not awaited by anyone; what fails here has already become state.
    co_await runDetached(_refreshState());
}

QCoro::Task<> AppController::_refreshState()
{
    // A changed signature forces a full recheck, which may also restore the previous state;
    // otherwise only a silent exit refresh runs.
    const bool changed = co_await _networkChanged();
    if (changed)
        co_await _recheckNetwork();
    else
        co_await refreshExits(true);
}

// Returns true only when an earlier signature exists and differs. The first call returns false,
// and a failing source returns false without touching the stored signature.
QCoro::Task<bool> AppController::_networkChanged()
{
    QString signature;
    try {
        signature = co_await m_networkSignatureSource();
    } catch (...) {
        co_return false;
    }
    const bool changed = m_networkSignature.has_value() && *m_networkSignature != signature;
    m_networkSignature = signature;
    co_return changed;
}

QString AppController::networkSignatureOf(const QList<InterfaceAddress> &addresses)
{
    QStringList entries;
    for (const InterfaceAddress &entry : addresses) {
        if (entry.address.isNull() || entry.address.isLoopback() || entry.address.isLinkLocal())
            continue;
        entries.append(entry.interfaceName + QLatin1Char('=') + entry.address.toString());
    }
    // QString's operator< compares UTF-16 code units: no locale rules.
    std::sort(entries.begin(), entries.end());
    return entries.join(QLatin1Char(','));
}

QCoro::Task<QString> AppController::_localNetworkSignature()
{
    QList<InterfaceAddress> addresses;
    const QList<QNetworkInterface> interfaces = QNetworkInterface::allInterfaces();
    for (const QNetworkInterface &networkInterface : interfaces) {
        const QList<QNetworkAddressEntry> entries = networkInterface.addressEntries();
        for (const QNetworkAddressEntry &entry : entries)
            addresses.append({networkInterface.name(), entry.ip()});
    }
    co_return networkSignatureOf(addresses);
}

QCoro::Task<> AppController::_recheckNetwork(bool silent)
{
    // Only an API object that caches eligibility is told to drop its cache, so the refresh asks
    // the relay again.
    if (auto *cache = dynamic_cast<NetworkEligibilityCache *>(&m_api))
        cache->clearCachedEligibility();
    co_await refreshExits(silent);
    // A restore is tried only with a device, a reachable relay and a positive verdict.
    if (!m_consumerToken.isEmpty() && !m_relayOffline && m_networkEligibility && m_networkEligibility->eligible)
        co_await _restorePreviousState();
}

// Without a token there is no device to recheck, so a full activation runs instead.
QCoro::Task<> AppController::checkNetworkAgain()
{
    if (m_consumerToken.isEmpty())
        co_await _activate(QString());
    else
        co_await _recheckNetwork(false);
}

QCoro::Task<> AppController::retryRelay()
{
    if (m_refreshing || m_consumerToken.isEmpty())
        co_return;
    co_await refreshExits();
    // Community status is fetched only when the relay answered the refresh.
    if (!m_relayOffline)
        co_await refreshCommunityStatus();
}

QCoro::Task<> AppController::refreshOnShow()
{
    // Skipped before start-up completes, without a device, while connected, and while busy or
    // refreshing.
    if (!m_initialized || m_consumerToken.isEmpty() || connected() || m_busy || m_refreshing)
        co_return;
    const QDateTime now = m_clock.now();
    if (m_lastShowRefreshAt && isRecent(m_lastShowRefreshAt->msecsTo(now), kShowRefreshDebounce))
        co_return;
    // Stored before the refresh, so a failing refresh still counts toward the debounce.
    m_lastShowRefreshAt = now;
    co_await _refreshState();
}

// Returns at once while a visible run holds m_refreshing. Silent runs never set that flag, so they
// do not block each other.
QCoro::Task<> AppController::refreshExits(bool silent)
{
    if (m_consumerToken.isEmpty() || m_refreshing)
        co_return;
    // Only a visible run owns the flag: a silent run that ends while a visible
    // one is still going must not clear it under that one.
    const bool ownsFlag = !silent;
    if (ownsFlag) {
        m_refreshing = true;
        announce();
    }

    std::exception_ptr failure;
    try {
        NetworkEligibility eligibility = co_await m_api.networkEligibility(m_consumerToken);
        m_networkEligibility = eligibility;
        m_relayOffline = false;
        _checkForUpdateOnce();

        if (eligibility.eligible) {
            QList<ExitNode> exits = co_await m_api.listExits(m_consumerToken);
            m_exits = std::move(exits);
            m_relayReachable = true;
            m_relayOffline = false;
            // A chosen location that is no longer offered falls back to random, but an empty
            // offered list leaves the choice alone.
            if (m_selectedLocationKey != kRandomLocationKey) {
                const QList<ExitLocation> offered = locations();
                const bool stillOffered = std::any_of(offered.begin(), offered.end(), [this](const ExitLocation &l) {
                    return locationKey(l.country, l.city) == m_selectedLocationKey;
                });
                if (!offered.isEmpty() && !stillOffered)
                    m_selectedLocationKey = kRandomLocationKey;
            }
            m_errorMessage.reset();
        } else {
            m_relayReachable = true;
            m_exits.clear();
            // On a refused network the proxy and the contributor are stopped and the exits are
            // cleared.
            if (connected()) {
                co_await _stopLocalProxy();
            }
            if (sharing())
                co_await m_runtime.stopContributor();
            m_errorMessage.reset();
        }
    } catch (...) {
        failure = std::current_exception();
    }

    std::exception_ptr followUpFailure;
    // A failure in the handling itself is rethrown only after the flag is cleared and the view
    // told, so m_refreshing cannot stay set.
    if (failure) {
        try {
            co_await _handleRefreshFailure(failure, silent);
        } catch (...) {
            followUpFailure = std::current_exception();
        }
    }

    if (ownsFlag)
        m_refreshing = false;
    announce();
    if (followUpFailure)
        std::rethrow_exception(followUpFailure);
}

// A 401 forgets the device. A 426 marks an update as required, stops both runtimes, and fetches
// the offer when none is stored. Any other failure clears eligibility and exits and records
// whether the relay answered at all; only a visible refresh shows the error.
QCoro::Task<> AppController::_handleRefreshFailure(std::exception_ptr failure, bool silent)
{
    const std::optional<RelayAnswer> relay = relayAnswerOf(failure);
    if (relay && relay->statusCode == 401) {
        co_await _forgetDevice();
        co_return;
    }
    if (relay && relay->statusCode == 426) {
        m_updateRequired = true;
        m_relayReachable = true;
        m_relayOffline = false;
        m_exits.clear();
        co_await _stopForRequiredUpdate();
        if (!m_availableUpdate)
            _refreshUpdate();
        co_return;
    }
    // The relay answered (with an error) or could not be reached at all.
    m_relayReachable = relay.has_value();
    m_relayOffline = !relay.has_value();
    m_networkEligibility.reset();
    m_exits.clear();
    if (!silent)
        setError(failure);
}

void AppController::_handleRuntimeChange()
{
    // Sharing counts as active only with consent, so running without consent keeps sharingActive
    // false.
    const bool active = sharing() && m_communityStatus.consentAccepted;
    if (active != m_communityStatus.sharingActive)
        m_communityStatus = m_communityStatus.withSharingActive(active);

    if (!connected() && m_connectedAt) {
        // The local proxy ended without us; our own stops run while busy.
        m_connectedAt.reset();
        m_exitAddress.clear();
        if (!m_busy)
            runDetached(_recoverDroppedConnection());
    }
    announce();
}

// Runs at most once per kRecoveryInterval, and only when the user wants the connection resumed;
// the recheck may reconnect through _restorePreviousState.
QCoro::Task<> AppController::_recoverDroppedConnection()
{
    if (m_consumerToken.isEmpty() || !m_preferences.resumeConnection)
        co_return;
    const QDateTime now = m_clock.now();
    if (m_lastRecoveryAt && isRecent(m_lastRecoveryAt->msecsTo(now), kRecoveryInterval))
        co_return;
    m_lastRecoveryAt = now;
    co_await _recheckNetwork();
}

QCoro::Task<> AppController::_startWithDevice()
{
    // After an unreachable relay or a 401, the community status, consent and restore steps are
    // skipped.
    co_await refreshExits();
    // A 401 during the refresh has emptied the token.
    if (m_relayOffline || m_consumerToken.isEmpty())
        co_return;
    co_await refreshCommunityStatus();
    co_await _acceptProvisionedConsent();
    co_await _restorePreviousState();
}

// m_restoring keeps a second restore from starting while one runs, and no restore runs without a
// reachable relay, a positive verdict, or when an update is required. Sharing comes back first
// unless the user stopped it, because connecting needs active sharing.
QCoro::Task<> AppController::_restorePreviousState()
{
    if (m_restoring || m_relayOffline || !m_networkEligibility || !m_networkEligibility->eligible
        || _updateIsRequired())
        co_return;

    m_restoring = true;
    std::exception_ptr failure;
    try {
        if (!m_sharingStoppedByUser && !sharing() && !m_contributorToken.isEmpty()
            && m_communityStatus.consentAccepted)
            co_await startSharing();

        // With random selected and nothing offered, there is nothing to connect, so no toggle is
        // tried.
        const bool somethingToConnect =
            randomLocationSelected() ? !locations().isEmpty() : selectedLocation().has_value();
        if (m_preferences.resumeConnection && !m_relayOffline && !connected() && sharing()
            && m_communityStatus.sharingActive && somethingToConnect)
            co_await toggleConnection();
    } catch (...) {
        failure = std::current_exception();
    }
    // Cleared before any failure is rethrown, so the next restore is not blocked.
    m_restoring = false;
    if (failure)
        std::rethrow_exception(failure);
}

} // namespace orvex
