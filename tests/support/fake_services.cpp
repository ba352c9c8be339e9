/*
 * Implements scripted fakes of the controller's services. Each call adds its name to a shared call
 * log, keeps its arguments and awaits a Step that can hold it open or throw queued failures. It
 * then answers from public fields a test sets beforehand. FakeWorld owns one of each fake and
 * fills them with a registered device on a home network. It builds the AppController lazily on
 * first use and disposes it before the fakes are destroyed.
 */
#include "support/fake_services.h"

#include "core/errors.h"
#include "support/run_task.h"

#include <QMetaObject>

#include <qcoro/qcorofuture.h>

namespace orvex::test {

namespace {

// QCoro's co_return moves from a non-const lvalue; the scripted members must
// survive being answered.
template <typename T>
T copyOf(const T &value)
{
    // Returning by value makes a copy here, so co_return moves from that temporary and the
    // scripted field stays intact for the next call.
    return value;
}

} // namespace

// Keeps log order and repeats, dropping only entries not in `wanted`: a log of [a, b, a, c] with
// wanted [a, c] gives [a, a, c].
QStringList CallLog::only(const QStringList &wanted) const
{
    QStringList result;
    for (const QString &entry : m_entries)
        if (wanted.contains(entry))
            result.append(entry);
    return result;
}

void Step::hold()
{
    // A second hold while already closed keeps the existing gate, so the calls waiting on it are
    // freed by a single release.
    if (m_gate)
        return;
    // Started but not finished, so its future stays pending until release finishes it.
    m_gate = std::make_shared<QPromise<void>>();
    m_gate->start();
}

void Step::release()
{
    if (!m_gate)
        return;
    // Finishing resumes every pass waiting on the future; the gate is then dropped so later passes
    // go straight through.
    m_gate->finish();
    m_gate.reset();
}

QCoro::Task<> Step::pass()
{
    // Counted before the gate, so a test sees the call as made while it is still held.
    ++m_calls;
    if (m_gate) {
        // The future is copied before suspending, so release resetting m_gate does not take it
        // away from this waiter.
        QFuture<void> future = m_gate->future();
        co_await future;
    }
    // Queued one-shot failures come before the permanent one: with failures [A] and permanent P,
    // the first pass throws A and each later pass throws P.
    if (!m_failures.empty()) {
        std::exception_ptr next = m_failures.front();
        m_failures.pop_front();
        std::rethrow_exception(next);
    }
    if (m_permanent)
        std::rethrow_exception(m_permanent);
}

std::exception_ptr relayFailure(int status, const QString &message, const QString &code)
{
    return std::make_exception_ptr(RelayApiException(status, message, code));
}

// --- FakeExitApi -------------------------------------------------------------

QCoro::Task<QList<ExitNode>> FakeExitApi::listExits(QString consumerToken)
{
    // Logged, and the token stored, before the step, so both are visible even while the step is
    // held or after it fails.
    m_log.add(QStringLiteral("api.listExits"));
    lastToken = consumerToken;
    co_await listExitsStep.pass();
    co_return copyOf(exits);
}

QCoro::Task<DeviceRegistration> FakeExitApi::registerDevice(QString deviceName, QString inviteCode)
{
    m_log.add(QStringLiteral("api.registerDevice"));
    registeredName = deviceName;
    registeredInvite = inviteCode;
    co_await registerStep.pass();
    co_return copyOf(registration);
}

QCoro::Task<CommunityStatus> FakeExitApi::communityStatus(QString consumerToken)
{
    m_log.add(QStringLiteral("api.communityStatus"));
    lastToken = consumerToken;
    co_await communityStep.pass();
    co_return copyOf(status);
}

QCoro::Task<CommunityStatus> FakeExitApi::acceptCommunityConsent(QString consentVersion, QString consumerToken,
                                                                 QString contributorToken)
{
    m_log.add(QStringLiteral("api.acceptCommunityConsent"));
    consentArguments = {consentVersion, consumerToken, contributorToken};
    co_await consentStep.pass();
    // A scripted answer wins; otherwise the current status is returned with consent marked
    // accepted, and `status` itself stays unchanged.
    if (statusAfterConsent)
        co_return *statusAfterConsent;
    CommunityStatus accepted = status;
    accepted.consentAccepted = true;
    co_return accepted;
}

QCoro::Task<NetworkEligibility> FakeExitApi::networkEligibility(QString consumerToken)
{
    m_log.add(QStringLiteral("api.networkEligibility"));
    lastToken = consumerToken;
    co_await eligibilityStep.pass();
    co_return copyOf(eligibility);
}

QCoro::Task<NetworkEligibility> FakeExitApi::lookupNetwork()
{
    m_log.add(QStringLiteral("api.lookupNetwork"));
    co_await lookupNetworkStep.pass();
    co_return copyOf(ownNetwork);
}

QCoro::Task<NetworkEligibility> FakeExitApi::lookupAddress(QString address)
{
    m_log.add(QStringLiteral("api.lookupAddress"));
    co_await lookupAddressStep.pass();
    // The first record whose address matches wins; no match gives failedLookup rather than an
    // exception.
    for (const NetworkEligibility &record : addressRecords)
        if (record.publicIp == address)
            co_return record;
    co_return NetworkEligibility::failedLookup();
}

QCoro::Task<> FakeExitApi::close()
{
    m_log.add(QStringLiteral("api.close"));
    ++closes;
    co_return;
}

void FakeExitApi::clearCachedEligibility()
{
    m_log.add(QStringLiteral("api.clearCachedEligibility"));
    ++cacheClears;
}

// --- FakeCredentialStore -------------------------------------------------------

QCoro::Task<std::optional<QString>> FakeCredentialStore::readConsumerToken()
{
    m_log.add(QStringLiteral("credentials.readConsumerToken"));
    co_await readTokensStep.pass();
    co_return copyOf(consumerToken);
}

QCoro::Task<std::optional<QString>> FakeCredentialStore::readContributorToken()
{
    // Unlike readConsumerToken this awaits no step, so it can be neither held nor made to fail.
    m_log.add(QStringLiteral("credentials.readContributorToken"));
    co_return copyOf(contributorToken);
}

QCoro::Task<> FakeCredentialStore::writeTokens(QString consumer, QString contributor)
{
    m_log.add(QStringLiteral("credentials.writeTokens"));
    co_await writeTokensStep.pass();
    // Tokens change only once the step passes, so a failed write leaves the old tokens in place.
    consumerToken = consumer;
    contributorToken = contributor;
}

QCoro::Task<> FakeCredentialStore::clearTokens()
{
    m_log.add(QStringLiteral("credentials.clearTokens"));
    co_await clearTokensStep.pass();
    consumerToken.reset();
    contributorToken.reset();
}

QCoro::Task<bool> FakeCredentialStore::readTermsAccepted()
{
    m_log.add(QStringLiteral("credentials.readTermsAccepted"));
    co_return termsAccepted;
}

QCoro::Task<> FakeCredentialStore::acceptTerms(QString version)
{
    m_log.add(QStringLiteral("credentials.acceptTerms"));
    co_await acceptTermsStep.pass();
    acceptedTermsVersion = version;
    termsAccepted = true;
}

QCoro::Task<QString> FakeCredentialStore::readProvisionedConsentVersion()
{
    m_log.add(QStringLiteral("credentials.readProvisionedConsentVersion"));
    co_return copyOf(provisionedConsentVersion);
}

// --- FakePreferenceStore ---------------------------------------------------------

QCoro::Task<AppPreferences> FakePreferenceStore::read()
{
    m_log.add(QStringLiteral("preferences.read"));
    co_return copyOf(stored);
}

QCoro::Task<> FakePreferenceStore::write(AppPreferences preferences)
{
    m_log.add(QStringLiteral("preferences.write"));
    // Each attempted write is recorded before the step, so a failing write still appears in
    // `writes` while `stored` keeps the old value.
    writes.append(preferences);
    co_await writeStep.pass();
    stored = preferences;
}

// --- FakeTunnelRuntime -------------------------------------------------------------

void FakeTunnelRuntime::announceQueued()
{
    // Queued, so `changed` is delivered from the event loop after the current call has gone on,
    // not inside it.
    QMetaObject::invokeMethod(this, [this] { emit changed(); }, Qt::QueuedConnection);
}

QCoro::Task<> FakeTunnelRuntime::prepare()
{
    m_log.add(QStringLiteral("runtime.prepare"));
    co_await prepareStep.pass();
}

QCoro::Task<> FakeTunnelRuntime::startClient(QString city, QString country, QString deviceToken)
{
    m_log.add(QStringLiteral("runtime.startClient"));
    clientStarts.append(city + QLatin1Char('|') + country + QLatin1Char('|') + deviceToken);
    co_await startClientStep.pass();
    m_clientListening = true;
    announceQueued();
}

QCoro::Task<QString> FakeTunnelRuntime::detectExitAddress()
{
    m_log.add(QStringLiteral("runtime.detectExitAddress"));
    co_await detectStep.pass();
    co_return copyOf(exitAddress);
}

QCoro::Task<> FakeTunnelRuntime::activateClient()
{
    m_log.add(QStringLiteral("runtime.activateClient"));
    co_await activateStep.pass();
    // Activation needs a prior successful startClient; stopClient, dispose and simulateClientExit
    // each clear that.
    if (!m_clientListening)
        throw StateError(QStringLiteral("The local proxy is not running."));
    m_clientActive = true;
    announceQueued();
}

QCoro::Task<> FakeTunnelRuntime::stopClient()
{
    m_log.add(QStringLiteral("runtime.stopClient"));
    co_await stopClientStep.pass();
    m_clientListening = false;
    m_clientActive = false;
    announceQueued();
}

QCoro::Task<> FakeTunnelRuntime::startContributor(QString deviceToken)
{
    m_log.add(QStringLiteral("runtime.startContributor"));
    contributorTokens.append(deviceToken);
    co_await startContributorStep.pass();
    // contributorComesUp lets a test have the start succeed while the contributor is left not
    // running.
    m_contributorRunning = contributorComesUp;
    announceQueued();
}

QCoro::Task<> FakeTunnelRuntime::stopContributor()
{
    m_log.add(QStringLiteral("runtime.stopContributor"));
    co_await stopContributorStep.pass();
    m_contributorRunning = false;
    announceQueued();
}

QCoro::Task<> FakeTunnelRuntime::dispose()
{
    m_log.add(QStringLiteral("runtime.dispose"));
    co_await disposeStep.pass();
    m_clientListening = false;
    m_clientActive = false;
    m_contributorRunning = false;
}

// Stands for the client ending by itself: state is cleared and a change announced, but nothing is
// logged.
void FakeTunnelRuntime::simulateClientExit()
{
    m_clientListening = false;
    m_clientActive = false;
    announceQueued();
}

void FakeTunnelRuntime::simulateContributorExit()
{
    m_contributorRunning = false;
    announceQueued();
}

// Sets state directly, with no log entry and no announcement, to stage a runtime already running;
// `client` means both listening and active.
void FakeTunnelRuntime::setRunning(bool client, bool contributor)
{
    m_clientListening = client;
    m_clientActive = client;
    m_contributorRunning = contributor;
}

// --- FakeUpdateService ---------------------------------------------------------------

QCoro::Task<std::optional<AppUpdate>> FakeUpdateService::checkForUpdate(QString)
{
    m_log.add(QStringLiteral("updates.checkForUpdate"));
    co_await checkStep.pass();
    co_return copyOf(offer);
}

QCoro::Task<> FakeUpdateService::downloadAndInstall(BeforeInstall beforeInstall, ProgressCallback onProgress,
                                                    AppUpdate update)
{
    m_log.add(QStringLiteral("updates.downloadAndInstall"));
    // Each scripted progress value is reported before the download step, so progress shows even
    // when the download is held or fails.
    for (const std::optional<double> &progress : progressSteps)
        onProgress(progress);
    co_await downloadStep.pass();
    // Logged between the download and install steps, so the log shows where beforeInstall ran.
    m_log.add(QStringLiteral("updates.beforeInstall"));
    co_await beforeInstall();
    co_await installStep.pass();
    installed = update;
}

// --- FakeNotifier ------------------------------------------------------------------------

QCoro::Task<> FakeNotifier::connected(QString country, QString label)
{
    m_log.add(QStringLiteral("notifier.connected"));
    shown.append(country + QLatin1Char('|') + label);
    co_await step.pass();
}

// --- records and the world -------------------------------------------------------------------

AppUpdate sampleUpdate(bool required, const QString &version)
{
    AppUpdate update;
    update.version = version;
    update.downloadUrl = QUrl(QStringLiteral("https://updates.example.test/OrvexProxy-") + version
                              + QStringLiteral("-Setup.exe"));
    // Fixed values: a digest of 64 hex characters and a signature string; FakeUpdateService never
    // checks either.
    update.sha256 = QString(64, QLatin1Char('a'));
    update.signature = QStringLiteral("c2ln");
    update.sizeBytes = 1024;
    update.required = required;
    return update;
}

ExitNode exitNode(const QString &country, const QString &countryName, const QString &city, const QString &label)
{
    return ExitNode{country, countryName, city, label};
}

NetworkEligibility homeNetwork(const QString &address)
{
    NetworkEligibility network;
    network.eligible = true;
    network.publicIp = address;
    network.connectionType = QStringLiteral("Residential");
    network.isp = QStringLiteral("Home ISP");
    network.country = QStringLiteral("Germany");
    network.countryCode = QStringLiteral("DE");
    network.city = QStringLiteral("Berlin");
    return network;
}

NetworkEligibility refusedNetwork(const QString &address, const QString &reason)
{
    NetworkEligibility network;
    network.eligible = false;
    network.publicIp = address;
    network.connectionType = QStringLiteral("Data center");
    network.reason = reason;
    return network;
}

AnnouncementRecorder::AnnouncementRecorder(AppController &controller)
{
    // m_context owns the connection, so it ends with the recorder; each change records the
    // controller's flags, progress and error as they stand at that moment.
    QObject::connect(&controller, &AppController::changed, &m_context, [this, &controller] {
        m_announcements.append({controller.busy(), controller.refreshing(), controller.activating(),
                                controller.installingUpdate(), controller.updateProgress(),
                                controller.errorMessage()});
    });
}

FakeWorld::FakeWorld()
{
    // By default the device holds both tokens, sits on an eligible home network and is offered two
    // exits.
    credentials.consumerToken = QStringLiteral("consumer-1");
    credentials.contributorToken = QStringLiteral("contributor-1");
    api.eligibility = homeNetwork();
    api.ownNetwork = homeNetwork();
    api.exits = {exitNode(QStringLiteral("DE"), QStringLiteral("Germany"), QStringLiteral("Berlin")),
                 exitNode(QStringLiteral("FR"), QStringLiteral("France"), QStringLiteral("Paris"))};
    api.status = CommunityStatus{QStringLiteral("consent-2"), true, false, 4};
    // A lookup of the address that detectExitAddress returns finds this eligible record, unless a
    // test changes exitAddress afterwards.
    api.addressRecords = {NetworkEligibility{true, runtime.exitAddress, QStringLiteral("Residential"), {},
                                             QStringLiteral("Exit ISP"), QStringLiteral("Germany"),
                                             QStringLiteral("DE"), QStringLiteral("Berlin")}};
}

FakeWorld::~FakeWorld()
{
    // Disposed and destroyed first, while the fakes it refers to still exist.
    if (m_controller)
        runTask(m_controller->dispose());
    m_controller.reset();
    // Let queued runtime events reach nobody before the fakes go.
    drainEvents(std::chrono::milliseconds(1));
}

AppController &FakeWorld::controller()
{
    // Built on the first call, so deviceName, seed and realNetworkSignature set before then take
    // effect; later changes to them do not.
    if (!m_controller) {
        AppControllerServices services{api, credentials, notifier, preferences, runtime, updates, clock};
        services.deviceName = deviceName;
        // Unless realNetworkSignature is set, signatures come from signature(), which a test can
        // hold or fail through signatureStep.
        if (!realNetworkSignature)
            services.networkSignatureSource = [this] { return signature(); };
        services.randomSeed = seed;
        m_controller = std::make_unique<AppController>(std::move(services));
    }
    return *m_controller;
}

void FakeWorld::start()
{
    runTask(controller().initialize());
    // One millisecond of events lets the queued announcements from initialization arrive before
    // the test checks anything.
    drainEvents(std::chrono::milliseconds(1));
}

// Puts the controller behind a gate and returns the sentence the user should then see: "update"
// offers a required update, "token" has the relay refuse the device, and any other name refuses
// the network.
QString FakeWorld::closeGate(const QString &gate)
{
    if (gate == QLatin1String("update")) {
        updates.offer = sampleUpdate(true);
        runTask(controller().checkForUpdateNow());
        return QStringLiteral("Install the update to keep using OrvexProxy.");
    }
    if (gate == QLatin1String("token")) {
        const QString sentence = QStringLiteral("This device is no longer authorized.");
        // The one re-activation that follows is refused too, so the device stays forgotten.
        api.registerStep.failAlways(relayFailure(401, sentence));
        // The single 401 from the eligibility check is what starts the re-activation during the
        // refresh below.
        api.eligibilityStep.failOnce(relayFailure(401));
        runTask(controller().refreshExits(true));
        return sentence;
    }
    const QString reason = QStringLiteral("Hosting networks cannot connect.");
    api.eligibility = refusedNetwork(QStringLiteral("192.0.2.50"), reason);
    runTask(controller().refreshExits(true));
    return reason;
}

void FakeWorld::unregistered()
{
    credentials.consumerToken.reset();
    credentials.contributorToken.reset();
}

QCoro::Task<QString> FakeWorld::signature()
{
    co_await signatureStep.pass();
    co_return copyOf(networkSignature);
}

} // namespace orvex::test
