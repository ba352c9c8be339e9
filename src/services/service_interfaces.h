#pragma once

#include "models/exit_node.h"

#include <QList>
#include <QObject>
#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

// The controller reaches every service only through these interfaces.
// Coroutine parameters are taken by value: a reference could dangle across a
// suspension.

namespace orvex {

// The relay service client.
class ExitApi
{
public:
    virtual ~ExitApi() = default;
    virtual QCoro::Task<QList<ExitNode>> listExits(QString consumerToken) = 0;
    virtual QCoro::Task<DeviceRegistration> registerDevice(QString deviceName, QString inviteCode) = 0;
    virtual QCoro::Task<CommunityStatus> communityStatus(QString consumerToken) = 0;
    virtual QCoro::Task<CommunityStatus> acceptCommunityConsent(QString consentVersion, QString consumerToken,
                                                                QString contributorToken) = 0;
    // The relay's verdict on the current network with the lookup's location; cached for 10 minutes.
    virtual QCoro::Task<NetworkEligibility> networkEligibility(QString consumerToken) = 0;
    // The own network from the lookup alone; never fails (the failed-lookup value instead).
    virtual QCoro::Task<NetworkEligibility> lookupNetwork() = 0;
    // The given address from the lookup alone; never fails.
    virtual QCoro::Task<NetworkEligibility> lookupAddress(QString address) = 0;
};

class ExitApiLifecycle
{
public:
    virtual ~ExitApiLifecycle() = default;
    // Never fails; the next request starts afresh.
    virtual QCoro::Task<> close() = 0;
};

class NetworkEligibilityCache
{
public:
    virtual ~NetworkEligibilityCache() = default;
    // The next networkEligibility looks the network up again.
    virtual void clearCachedEligibility() = 0;
};

class CredentialStore
{
public:
    virtual ~CredentialStore() = default;
    virtual QCoro::Task<std::optional<QString>> readConsumerToken() = 0;
    virtual QCoro::Task<std::optional<QString>> readContributorToken() = 0;
    virtual QCoro::Task<> writeTokens(QString consumerToken, QString contributorToken) = 0;
    virtual QCoro::Task<> clearTokens() = 0;
    virtual QCoro::Task<bool> readTermsAccepted() = 0;
    virtual QCoro::Task<> acceptTerms(QString version) = 0;
    // The consent version the installer recorded, or empty text.
    virtual QCoro::Task<QString> readProvisionedConsentVersion() = 0;
};

class AppPreferenceStore
{
public:
    virtual ~AppPreferenceStore() = default;
    // Never fails: any problem yields AppPreferences::defaults().
    virtual QCoro::Task<AppPreferences> read() = 0;
    // Fails with the file system's error when the record cannot be stored.
    virtual QCoro::Task<> write(AppPreferences preferences) = 0;
};

// The local tunnel: the local proxy, the sharing agent and the per-user proxy switch.
class TunnelRuntime : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;
    ~TunnelRuntime() override = default;

    // The local proxy runs and the per-user proxy points at it.
    virtual bool clientRunning() const = 0;
    // The sharing agent runs and reports sharing as active.
    virtual bool contributorRunning() const = 0;
    // Whether the local tunnel can run on this platform.
    virtual bool supportsLocalTunnel() const = 0;
    // Whether activateClient points the desktop's own proxy setting at the
    // local proxy; false where the user has to set it by hand.
    virtual bool switchesDesktopProxy() const = 0;

    virtual QCoro::Task<> prepare() = 0;
    // Completes when the local proxy listens; not yet activated.
    virtual QCoro::Task<> startClient(QString city, QString country, QString deviceToken) = 0;
    virtual QCoro::Task<QString> detectExitAddress() = 0;
    virtual QCoro::Task<> activateClient() = 0;
    virtual QCoro::Task<> stopClient() = 0;
    // Completes when the agent reports sharing as active.
    virtual QCoro::Task<> startContributor(QString deviceToken) = 0;
    virtual QCoro::Task<> stopContributor() = 0;
    // Stops both processes and closes the change events.
    virtual QCoro::Task<> dispose() = 0;

signals:
    // The state may have changed: re-read clientRunning and contributorRunning.
    // Implementations deliver it queued, after the emitting operation has gone on.
    void changed();
};

class AppUpdateService
{
public:
    using BeforeInstall = std::function<QCoro::Task<>()>;
    // A fraction from 0 to 1, or none when the total size cannot be told.
    using ProgressCallback = std::function<void(std::optional<double>)>;

    virtual ~AppUpdateService() = default;
    // An offer newer than the installed release, or none.
    virtual QCoro::Task<std::optional<AppUpdate>> checkForUpdate(QString consumerToken) = 0;
    // On success the process ends while the installer starts.
    virtual QCoro::Task<> downloadAndInstall(BeforeInstall beforeInstall, ProgressCallback onProgress,
                                             AppUpdate update) = 0;
};

class ConnectionNotifier
{
public:
    virtual ~ConnectionNotifier() = default;
    // Shows the desktop notification for a verified connection.
    virtual QCoro::Task<> connected(QString country, QString label) = 0;
};

} // namespace orvex
