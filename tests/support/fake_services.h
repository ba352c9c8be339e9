#pragma once

// In-memory stand-ins for the controller's services. Each records its calls
// in a shared CallLog (so tests can check order across services) and answers
// what the test scripted: a value held in a public member, and through a Step
// a failure (once or always) or a hold that keeps the call pending until the
// test releases it.

#include "controllers/app_controller.h"
#include "services/service_interfaces.h"
#include "support/manual_clock.h"

#include <QFuture>
#include <QPromise>
#include <QStringList>

#include <deque>
#include <exception>
#include <memory>
#include <optional>

namespace orvex::test {

// Every call made to the fakes, in order: "api.listExits", "runtime.stopClient", …
class CallLog
{
public:
    void add(const QString &entry) { m_entries.append(entry); }
    const QStringList &entries() const { return m_entries; }
    int count(const QString &entry) const { return static_cast<int>(m_entries.count(entry)); }
    // The entries that are in `wanted`, in the order they happened.
    QStringList only(const QStringList &wanted) const;
    void clear() { m_entries.clear(); }

private:
    QStringList m_entries;
};

// How one operation of a fake behaves beyond its value.
class Step
{
public:
    void failOnce(std::exception_ptr failure) { m_failures.push_back(std::move(failure)); }
    void failAlways(std::exception_ptr failure) { m_permanent = std::move(failure); }
    void succeed()
    {
        m_failures.clear();
        m_permanent = nullptr;
    }
    // Later calls stay pending until release().
    void hold();
    void release();
    bool held() const { return m_gate != nullptr; }
    int calls() const { return m_calls; }

    // Counts the call, waits while held, then throws the scripted failure.
    QCoro::Task<> pass();

private:
    std::deque<std::exception_ptr> m_failures;
    std::exception_ptr m_permanent;
    std::shared_ptr<QPromise<void>> m_gate;
    int m_calls = 0;
};

template <typename Error, typename... Args>
std::exception_ptr failure(Args &&...args)
{
    return std::make_exception_ptr(Error(std::forward<Args>(args)...));
}

std::exception_ptr relayFailure(int status, const QString &message = QStringLiteral("Relay says no"),
                                const QString &code = {});

class FakeExitApi final : public ExitApi, public ExitApiLifecycle, public NetworkEligibilityCache
{
public:
    explicit FakeExitApi(CallLog &log)
        : m_log(log)
    {
    }

    QCoro::Task<QList<ExitNode>> listExits(QString consumerToken) override;
    QCoro::Task<DeviceRegistration> registerDevice(QString deviceName, QString inviteCode) override;
    QCoro::Task<CommunityStatus> communityStatus(QString consumerToken) override;
    QCoro::Task<CommunityStatus> acceptCommunityConsent(QString consentVersion, QString consumerToken,
                                                        QString contributorToken) override;
    QCoro::Task<NetworkEligibility> networkEligibility(QString consumerToken) override;
    QCoro::Task<NetworkEligibility> lookupNetwork() override;
    QCoro::Task<NetworkEligibility> lookupAddress(QString address) override;
    QCoro::Task<> close() override;
    void clearCachedEligibility() override;

    QList<ExitNode> exits;
    DeviceRegistration registration{QStringLiteral("consumer-new"), QStringLiteral("contributor-new")};
    CommunityStatus status;
    // What acceptCommunityConsent answers; the status with the consent accepted when none.
    std::optional<CommunityStatus> statusAfterConsent;
    NetworkEligibility eligibility;
    NetworkEligibility ownNetwork;
    // lookupAddress answers the record whose publicIp matches, else the failed-lookup value.
    QList<NetworkEligibility> addressRecords;

    Step listExitsStep, registerStep, communityStep, consentStep, eligibilityStep, lookupNetworkStep,
        lookupAddressStep;

    // Arguments of the last calls.
    QString lastToken;
    QString registeredName;
    QString registeredInvite;
    QStringList consentArguments;
    int cacheClears = 0;
    int closes = 0;

private:
    CallLog &m_log;
};

class FakeCredentialStore final : public CredentialStore
{
public:
    explicit FakeCredentialStore(CallLog &log)
        : m_log(log)
    {
    }

    QCoro::Task<std::optional<QString>> readConsumerToken() override;
    QCoro::Task<std::optional<QString>> readContributorToken() override;
    QCoro::Task<> writeTokens(QString consumerToken, QString contributorToken) override;
    QCoro::Task<> clearTokens() override;
    QCoro::Task<bool> readTermsAccepted() override;
    QCoro::Task<> acceptTerms(QString version) override;
    QCoro::Task<QString> readProvisionedConsentVersion() override;

    std::optional<QString> consumerToken;
    std::optional<QString> contributorToken;
    bool termsAccepted = true;
    QString acceptedTermsVersion;
    QString provisionedConsentVersion;

    Step readTokensStep, writeTokensStep, clearTokensStep, acceptTermsStep;

private:
    CallLog &m_log;
};

class FakePreferenceStore final : public AppPreferenceStore
{
public:
    explicit FakePreferenceStore(CallLog &log)
        : m_log(log)
    {
    }

    QCoro::Task<AppPreferences> read() override;
    QCoro::Task<> write(AppPreferences preferences) override;

    AppPreferences stored = AppPreferences::defaults();
    QList<AppPreferences> writes;   // every record offered to write, also failed ones
    Step writeStep;

private:
    CallLog &m_log;
};

// Mirrors the real runtime's observable behaviour: the client counts as
// running once activated, and every change is announced queued.
class FakeTunnelRuntime final : public TunnelRuntime
{
    Q_OBJECT
public:
    explicit FakeTunnelRuntime(CallLog &log)
        : m_log(log)
    {
    }

    bool clientRunning() const override { return m_clientActive; }
    bool contributorRunning() const override { return m_contributorRunning; }
    bool supportsLocalTunnel() const override { return true; }
    bool switchesDesktopProxy() const override { return desktopProxySwitched; }

    QCoro::Task<> prepare() override;
    QCoro::Task<> startClient(QString city, QString country, QString deviceToken) override;
    QCoro::Task<QString> detectExitAddress() override;
    QCoro::Task<> activateClient() override;
    QCoro::Task<> stopClient() override;
    QCoro::Task<> startContributor(QString deviceToken) override;
    QCoro::Task<> stopContributor() override;
    QCoro::Task<> dispose() override;

    // The local proxy or the agent ends by itself.
    void simulateClientExit();
    void simulateContributorExit();
    // Puts the processes in a state without going through the operations.
    void setRunning(bool client, bool contributor);

    bool clientListening() const { return m_clientListening; }

    QString exitAddress = QStringLiteral("203.0.113.7");
    // False as on a desktop whose proxy setting the user sets by hand.
    bool desktopProxySwitched = true;
    // Whether startContributor leaves the agent reporting sharing as active.
    bool contributorComesUp = true;
    QStringList clientStarts;        // "city|country|token"
    QStringList contributorTokens;

    Step prepareStep, startClientStep, detectStep, activateStep, stopClientStep, startContributorStep,
        stopContributorStep, disposeStep;

private:
    void announceQueued();

    CallLog &m_log;
    bool m_clientListening = false;
    bool m_clientActive = false;
    bool m_contributorRunning = false;
};

class FakeUpdateService final : public AppUpdateService
{
public:
    explicit FakeUpdateService(CallLog &log)
        : m_log(log)
    {
    }

    QCoro::Task<std::optional<AppUpdate>> checkForUpdate(QString consumerToken) override;
    QCoro::Task<> downloadAndInstall(BeforeInstall beforeInstall, ProgressCallback onProgress,
                                     AppUpdate update) override;

    std::optional<AppUpdate> offer;
    // Reported in order before the preparation callback runs.
    QList<std::optional<double>> progressSteps{0.5, std::nullopt, 1.0};
    Step checkStep;
    Step downloadStep;   // fails before the preparation callback
    Step installStep;    // fails after it
    std::optional<AppUpdate> installed;

private:
    CallLog &m_log;
};

class FakeNotifier final : public ConnectionNotifier
{
public:
    explicit FakeNotifier(CallLog &log)
        : m_log(log)
    {
    }

    QCoro::Task<> connected(QString country, QString label) override;

    QStringList shown;   // "country|label"
    Step step;

private:
    CallLog &m_log;
};

AppUpdate sampleUpdate(bool required, const QString &version = QStringLiteral("1.9.0"));
ExitNode exitNode(const QString &country, const QString &countryName, const QString &city,
                  const QString &label = {});
NetworkEligibility homeNetwork(const QString &address = QStringLiteral("198.51.100.20"));
NetworkEligibility refusedNetwork(const QString &address = QStringLiteral("192.0.2.50"),
                                  const QString &reason = NetworkEligibility::kRefusedReason);

// What the controller showed at each announcement.
struct Announcement
{
    bool busy;
    bool refreshing;
    bool activating;
    bool installingUpdate;
    std::optional<double> updateProgress;
    std::optional<QString> errorMessage;
};

class AnnouncementRecorder
{
public:
    explicit AnnouncementRecorder(AppController &controller);
    const QList<Announcement> &announcements() const { return m_announcements; }
    int count() const { return static_cast<int>(m_announcements.size()); }
    void clear() { m_announcements.clear(); }

private:
    QObject m_context;   // cuts the connection when the recorder goes first
    QList<Announcement> m_announcements;
};

// All fakes, a manual clock and a controller over them. The default world is
// a registered device on an eligible network whose consent is on record.
struct FakeWorld
{
    FakeWorld();
    ~FakeWorld();

    // A controller over the fakes (created once; later calls return it).
    AppController &controller();
    // Runs initialize() to its end.
    void start();
    // Lets the relay close a gate through the controller's own paths:
    // "update" (a required offer), "token" (a 401) or "network" (refused).
    // Answers the sentence the user must then see.
    QString closeGate(const QString &gate);
    void unregistered();

    CallLog log;
    FakeExitApi api{log};
    FakeCredentialStore credentials{log};
    FakePreferenceStore preferences{log};
    FakeTunnelRuntime runtime{log};
    FakeUpdateService updates{log};
    FakeNotifier notifier{log};
    ManualClock clock;
    QString networkSignature = QStringLiteral("eth0=198.51.100.20");
    Step signatureStep;
    std::optional<QString> deviceName = QStringLiteral("test-pc");
    std::uint32_t seed = 7;
    // Use the controller's own signature of the real interfaces.
    bool realNetworkSignature = false;

private:
    QCoro::Task<QString> signature();

    std::unique_ptr<AppController> m_controller;
};

} // namespace orvex::test
