// Terms, activation, the installer's consent, community sharing and losing
// the relay's authorisation.
#include "controllers/app_controller.h"
#include "core/errors.h"
#include "platform/environment.h"
#include "support/fake_services.h"
#include "support/run_task.h"

#include <QtTest>

using namespace orvex;
using namespace orvex::test;
using namespace std::chrono_literals;

// Registers std::exception_ptr as a Qt meta-type so that QTest::addColumn<std::exception_ptr> can
// carry prepared failures as rows in activationFailures_data.
Q_DECLARE_METATYPE(std::exception_ptr)

namespace {

// Expected activation error text when a failure carries no usable detail. activationFailures and
// failedTokenWriteIsAnActivationFailure compare errorMessage() against it exactly, so any change
// to the controller's wording must be matched here.
const QString kNoDetail =
    QStringLiteral("OrvexProxy could not reach the relay to activate this device. Check your connection and try again.");

// Builds the expected activation error text for a failure that does carry a detail, wrapped in
// parentheses. Its last sentence differs from kNoDetail ("connection or firewall"), so the two
// texts cannot be derived from one another.
QString withDetail(const QString &detail)
{
    return QStringLiteral("OrvexProxy could not reach the relay to activate this device (") + detail
        + QStringLiteral("). Check your connection or firewall and try again.");
}

} // namespace

class AppControllerOnboardingTest : public QObject
{
    Q_OBJECT

private slots:
    // There are two rows. A device that already has tokens goes straight to api.networkEligibility
    // once the terms are accepted. An unregistered one first calls api.lookupNetwork as part of
    // activation.
    void acceptTerms_data()
    {
        QTest::addColumn<bool>("registered");
        QTest::addColumn<QString>("firstRelayCall");
        QTest::newRow("registered device starts") << true << QStringLiteral("api.networkEligibility");
        QTest::newRow("new device activates") << false << QStringLiteral("api.lookupNetwork");
    }

    // While terms are pending, start-up must call neither relay endpoint. acceptTerms then records
    // the version, runs the same path a normal launch would and ends with sharing on.
    void acceptTerms()
    {
        QFETCH(bool, registered);
        QFETCH(QString, firstRelayCall);
        FakeWorld world;
        world.credentials.termsAccepted = false;
        if (!registered)
            world.unregistered();
        world.start();
        AppController &controller = world.controller();
        QVERIFY(controller.needsTerms());
        // log.only keeps just the named calls, in logged order, so an empty list proves start-up
        // held back every relay call while the terms were unaccepted.
        QCOMPARE(world.log.only({"api.networkEligibility", "api.lookupNetwork"}), QStringList{});

        runTask(controller.acceptTerms());
        QVERIFY(!controller.needsTerms());
        QCOMPARE(world.credentials.acceptedTermsVersion, QStringLiteral("community-free-v1"));
        // Only the first filtered call is compared, because a new device also calls
        // api.networkEligibility after activating.
        QCOMPARE(world.log.only({"api.networkEligibility", "api.lookupNetwork"}).first(), firstRelayCall);
        QVERIFY(controller.sharing());

        // Once accepted, a second call does nothing.
        runTask(controller.acceptTerms());
        // Counting credentials.acceptTerms rather than relay calls shows that the repeated call
        // returns before anything is stored again.
        QCOMPARE(world.log.count("credentials.acceptTerms"), 1);
    }

    // A failing credentials store must surface from acceptTerms as the original PlainError. The
    // terms must stay pending, and start-up must not reach the relay.
    void acceptTermsFailureReachesTheCaller()
    {
        FakeWorld world;
        world.credentials.termsAccepted = false;
        world.start();
        // failOnce is armed after world.start(), so start-up itself is unaffected and only the
        // explicit acceptTerms call fails.
        world.credentials.acceptTermsStep.failOnce(failure<PlainError>(QStringLiteral("store locked")));
        QVERIFY_THROWS_EXCEPTION(PlainError, runTask(world.controller().acceptTerms()));
        QVERIFY(world.controller().needsTerms());
        QCOMPARE(world.log.count("api.networkEligibility"), 0);
    }

    // When the network lookup refuses the network, activation stops before api.registerDevice. No
    // token is kept and no error text is set, but the refused eligibility stays available for
    // display.
    void activationOnRefusedNetworkDoesNotRegister()
    {
        FakeWorld world;
        world.unregistered();
        world.api.ownNetwork = refusedNetwork();
        // The recorder is attached before start() so that it captures the very first announcement,
        // which must already show activating as true.
        AnnouncementRecorder recorder(world.controller());
        world.start();
        AppController &controller = world.controller();
        QCOMPARE(world.log.count("api.registerDevice"), 0);
        QCOMPARE(controller.networkEligibility(), std::optional<NetworkEligibility>(refusedNetwork()));
        QVERIFY(controller.consumerToken().isEmpty());
        QVERIFY(!controller.activating());
        QVERIFY(!controller.errorMessage().has_value());
        QVERIFY(recorder.announcements().first().activating);
    }

    // A lookup that fails, as opposed to one that refuses, does not block activation. The device
    // registers under its configured name with no invite and stores the new tokens. The registered
    // start-up then replaces the failed eligibility with the relay's answer.
    void activationWithUnreachableInfoServiceRegisters()
    {
        FakeWorld world;
        world.unregistered();
        world.api.ownNetwork = NetworkEligibility::failedLookup();
        world.start();
        AppController &controller = world.controller();
        QCOMPARE(world.log.count("api.registerDevice"), 1);
        QCOMPARE(world.api.registeredName, QStringLiteral("test-pc"));
        QCOMPARE(world.api.registeredInvite, QString());
        QCOMPARE(controller.consumerToken(), QStringLiteral("consumer-new"));
        QCOMPARE(controller.contributorToken(), QStringLiteral("contributor-new"));
        QCOMPARE(world.credentials.consumerToken, std::optional<QString>(QStringLiteral("consumer-new")));
        // The registered start-up follows: refreshed with the new token.
        QCOMPARE(world.api.lastToken, QStringLiteral("consumer-new"));
        QVERIFY(controller.networkEligibility()->eligible);
    }

    // Surrounding whitespace, including tab and newline, is removed from a typed invite. Both an
    // empty and an all-blank invite are sent as a null QString.
    void inviteCodeIsTrimmed_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("sent");
        QTest::newRow("surrounding spaces") << QStringLiteral("  FRIEND-42\t\n") << QStringLiteral("FRIEND-42");
        QTest::newRow("empty") << QString() << QString();
        QTest::newRow("blank") << QStringLiteral("   ") << QString();
    }

    void inviteCodeIsTrimmed()
    {
        QFETCH(QString, typed);
        QFETCH(QString, sent);
        FakeWorld world;
        world.unregistered();
        world.credentials.termsAccepted = false;   // no automatic activation at start
        // With no device name set, the registered name is expected to equal
        // platform::localHostName(), which the final comparison checks.
        world.deviceName.reset();
        world.start();
        runTask(world.controller().activateWithInvite(typed));
        QCOMPARE(world.api.registeredInvite, sent);
        QCOMPARE(world.api.registeredName, platform::localHostName());
    }

    // Each row pairs a registerDevice failure with whether the device ends up blocked and the
    // exact sentence shown. Of these rows, only the banned device is blocked, and other relay
    // answers show their own message verbatim. Transport failures use withDetail, and failures
    // without a usable message use kNoDetail.
    void activationFailures_data()
    {
        QTest::addColumn<std::exception_ptr>("failure");
        QTest::addColumn<bool>("blocked");
        QTest::addColumn<QString>("sentence");

        QTest::newRow("banned device")
            << relayFailure(403, QStringLiteral("This device has been blocked."), QStringLiteral("device_banned")) << true
            << QStringLiteral("This device has been blocked.");
        QTest::newRow("other relay answer")
            << relayFailure(400, QStringLiteral("Invite code unknown."), QStringLiteral("invite_invalid")) << false
            << QStringLiteral("Invite code unknown.");
        QTest::newRow("tls interception") << failure<TlsError>(QStringLiteral("unknown issuer")) << false
                                          << withDetail(QStringLiteral("the secure connection was rejected; a firewall or antivirus may be inspecting HTTPS traffic"));
        QTest::newRow("time-out") << failure<TimeoutError>(QStringLiteral("30 s")) << false
                                  << withDetail(QStringLiteral("the relay did not answer in time"));
        // The OS message takes precedence over the exception text and is trimmed, so "  Network is
        // unreachable \n" is shown as "Network is unreachable".
        QTest::newRow("socket error with os message")
            << failure<SocketError>(QStringLiteral("Connection failed"), QStringLiteral("  Network is unreachable \n"))
            << false << withDetail(QStringLiteral("Network is unreachable"));
        // When the OS message is blank, the exception text is used instead, and it is trimmed in
        // the same way.
        QTest::newRow("socket error with blank os message")
            << failure<SocketError>(QStringLiteral(" Connection refused "), QStringLiteral("  ")) << false
            << withDetail(QStringLiteral("Connection refused"));
        QTest::newRow("socket error without any message")
            << failure<SocketError>(QString(), QString()) << false << kNoDetail;
        // A FormatError, like a SocketError with no text at all, yields the generic sentence with
        // no parenthesised detail.
        QTest::newRow("incomplete answer") << failure<FormatError>(QStringLiteral("token missing")) << false
                                           << kNoDetail;
    }

    // After a failed activation there is no token, activating is false and nothing is written to
    // credentials. A new attempt clears deviceBlocked and errorMessage as soon as it begins,
    // before the relay has answered.
    void activationFailures()
    {
        QFETCH(std::exception_ptr, failure);
        QFETCH(bool, blocked);
        QFETCH(QString, sentence);
        FakeWorld world;
        world.unregistered();
        world.api.registerStep.failOnce(failure);
        world.start();
        AppController &controller = world.controller();
        QCOMPARE(controller.deviceBlocked(), blocked);
        QCOMPARE(controller.errorMessage(), std::optional<QString>(sentence));
        QVERIFY(controller.consumerToken().isEmpty());
        QVERIFY(!controller.activating());
        QCOMPARE(world.log.count("credentials.writeTokens"), 0);

        // The next attempt starts by clearing both.
        world.api.registerStep.hold();
        auto again = controller.activateWithInvite(QString());
        // The short drain lets the coroutine run up to the held step.
        drainEvents(1ms);
        QVERIFY(!controller.deviceBlocked());
        QVERIFY(!controller.errorMessage().has_value());
        world.api.registerStep.release();
        runTask(std::move(again));
        QCOMPARE(controller.consumerToken(), QStringLiteral("consumer-new"));
    }

    // Registration succeeds here, but the token write fails. This is reported with the generic
    // activation sentence, no token is kept in memory, and the registered start-up with its
    // eligibility call never runs.
    void failedTokenWriteIsAnActivationFailure()
    {
        FakeWorld world;
        world.unregistered();
        world.credentials.writeTokensStep.failOnce(failure<PlainError>(QStringLiteral("store locked")));
        world.start();
        QCOMPARE(world.controller().errorMessage(), std::optional<QString>(kNoDetail));
        QVERIFY(world.controller().consumerToken().isEmpty());
        QCOMPARE(world.log.count("api.networkEligibility"), 0);
    }

    // While one activation is in flight, a second call returns without doing anything. Only one
    // registration happens, and it carries the first call's invite "A".
    void overlappingActivationIsDropped()
    {
        FakeWorld world;
        world.unregistered();
        world.credentials.termsAccepted = false;
        world.start();
        AppController &controller = world.controller();
        // Holding lookupNetworkStep parks the first activation at its first relay call, keeping it
        // in flight while the second call is made.
        world.api.lookupNetworkStep.hold();
        auto first = controller.activateWithInvite(QStringLiteral("A"));
        drainEvents(1ms);
        // runTask finishes the second call even though the first is still held, which shows the
        // second neither waited for nor queued behind the first.
        runTask(controller.activateWithInvite(QStringLiteral("B")));
        world.api.lookupNetworkStep.release();
        runTask(std::move(first));
        QCOMPARE(world.log.count("api.registerDevice"), 1);
        QCOMPARE(world.api.registeredInvite, QStringLiteral("A"));
    }

    // A 401 during a refresh stops the client and the agent and clears the stored tokens and every
    // relay-derived field. It shows the not-authorized sentence and schedules one automatic
    // reactivation per process, never a second.
    void lostAuthorisationReactivatesOnce()
    {
        FakeWorld world;
        // The stored preference asks to resume the connection, so start-up connects and the
        // teardown can be seen stopping the client.
        world.preferences.stored = AppPreferences{QString(), true};
        world.start();
        AppController &controller = world.controller();
        QVERIFY(controller.connected());
        QVERIFY(controller.sharing());

        world.api.eligibilityStep.failOnce(relayFailure(401, QStringLiteral("Unauthorized")));
        // Clearing the log first means the order check below covers only the teardown.
        world.log.clear();
        runTask(controller.refreshExits());

        // The required order is client, then agent, then token removal.
        QCOMPARE(world.log.only({"runtime.stopClient", "runtime.stopContributor", "credentials.clearTokens"}),
                 (QStringList{"runtime.stopClient", "runtime.stopContributor", "credentials.clearTokens"}));
        QVERIFY(!controller.connected());
        QVERIFY(!controller.sharing());
        QVERIFY(controller.consumerToken().isEmpty());
        QVERIFY(controller.contributorToken().isEmpty());
        QVERIFY(controller.exits().isEmpty());
        QVERIFY(!controller.networkEligibility().has_value());
        QCOMPARE(controller.communityStatus(), CommunityStatus::empty());
        QVERIFY(controller.exitAddress().isEmpty());
        QVERIFY(!controller.connectedAt().has_value());
        QCOMPARE(controller.errorMessage(), std::optional<QString>(QStringLiteral("This device is no longer authorized.")));
        QVERIFY(controller.reactivationScheduled());
        QVERIFY(!controller.refreshing());
        QVERIFY(!world.credentials.consumerToken.has_value());
        // Scheduled, not yet started.
        QCOMPARE(world.log.count("api.lookupNetwork"), 0);

        // The reactivation is started from the event loop, so one short drain is enough to see
        // api.lookupNetwork and the new token.
        drainEvents(1ms);
        QCOMPARE(world.log.count("api.lookupNetwork"), 1);
        QCOMPARE(controller.consumerToken(), QStringLiteral("consumer-new"));
        QVERIFY(!controller.errorMessage().has_value());

        // A second loss in the same process: no automatic activation.
        world.api.eligibilityStep.failOnce(relayFailure(401, QStringLiteral("Unauthorized")));
        // A silent refresh handles the 401 the same way. Because one reactivation already ran in
        // this process, none is scheduled this time.
        runTask(controller.refreshExits(true));
        drainEvents(1ms);
        // The lookup count staying at 1 proves no second activation started.
        QCOMPARE(world.log.count("api.lookupNetwork"), 1);
        QVERIFY(controller.consumerToken().isEmpty());
        QCOMPARE(controller.errorMessage(), std::optional<QString>(QStringLiteral("This device is no longer authorized.")));
    }

    void lostAuthorisationWhileConnectedStartsNoRecovery()
    {
        FakeWorld world;
        world.preferences.stored = AppPreferences{QString(), true};
        world.start();
        AppController &controller = world.controller();
        QVERIFY(controller.connected());

        // The runtime's event for the stopped local proxy arrives while the
        // agent is still being stopped: it is the controller's own stop.
        world.runtime.stopContributorStep.hold();
        world.api.eligibilityStep.failOnce(relayFailure(401, QStringLiteral("Unauthorized")));
        auto refresh = controller.refreshExits(true);
        drainEvents(5ms);
        world.runtime.stopContributorStep.release();
        runTask(std::move(refresh));
        drainEvents(1ms);

        // No recovery time is recorded, whereas droppedConnectionRecovery shows that a real drop
        // sets it to the current time.
        QVERIFY(!controller.lastRecoveryAt().has_value());
    }

    // Start-up sends the installer's recorded consent only when it equals the relay's required
    // version. The required version must also be non-empty and the consent must not already be
    // accepted.
    void provisionedConsent_data()
    {
        QTest::addColumn<QString>("provisioned");
        QTest::addColumn<QString>("required");
        QTest::addColumn<bool>("accepted");
        QTest::addColumn<bool>("sent");

        QTest::newRow("same version") << "consent-2" << "consent-2" << false << true;
        QTest::newRow("other version") << "consent-1" << "consent-2" << false << false;
        QTest::newRow("nothing recorded") << "" << "consent-2" << false << false;
        QTest::newRow("relay requires none") << "consent-2" << "" << false << false;
        QTest::newRow("already accepted") << "consent-2" << "consent-2" << true << false;
    }

    // Checks the arguments of the consent call, provisioned version and both tokens. It also
    // checks that the status returned after consent replaces the one from start-up.
    void provisionedConsent()
    {
        QFETCH(QString, provisioned);
        QFETCH(QString, required);
        QFETCH(bool, accepted);
        QFETCH(bool, sent);
        FakeWorld world;
        world.credentials.provisionedConsentVersion = provisioned;
        // The last field is read back as maxConnections, so 3 versus 9 shows which of the two
        // statuses the controller kept.
        world.api.status = CommunityStatus{required, accepted, false, 3};
        world.api.statusAfterConsent = CommunityStatus{required, true, false, 9};
        world.start();
        AppController &controller = world.controller();

        QCOMPARE(world.log.count("api.acceptCommunityConsent"), sent ? 1 : 0);
        if (sent) {
            QCOMPARE(world.api.consentArguments, (QStringList{provisioned, "consumer-1", "contributor-1"}));
            QCOMPARE(controller.communityStatus().maxConnections, 9);
        }
        // With the consent on record, sharing starts.
        QCOMPARE(controller.sharing(), sent || accepted);
    }

    // A failed community-status fetch keeps the last status but marks sharing inactive. It makes
    // exactly one announcement and sets no error text.
    void communityStatusFailureMarksSharingInactive()
    {
        FakeWorld world;
        world.start();
        AppController &controller = world.controller();
        const CommunityStatus before = controller.communityStatus();
        QVERIFY(before.sharingActive);
        world.api.communityStep.failOnce(failure<SocketError>(QStringLiteral("reset")));
        AnnouncementRecorder recorder(controller);
        runTask(controller.refreshCommunityStatus());
        // The expected value is the earlier status passed through withSharingActive(false), so the
        // failure must not alter any other field.
        QCOMPARE(controller.communityStatus(), before.withSharingActive(false));
        QCOMPARE(recorder.count(), 1);
        QVERIFY(!controller.errorMessage().has_value());
    }

    // The setup value picks the gate that refuses startSharing. 0 is a required update; 1 is no
    // classification, since eligibility always fails with 502; 2 is a refused network; 3 is
    // missing consent; 4 is an agent that starts but never reports sharing. Only row 4 reaches
    // runtime.startContributor.
    void startSharingRefusals_data()
    {
        QTest::addColumn<int>("setup");
        QTest::addColumn<QString>("sentence");
        QTest::addColumn<bool>("agentStarted");

        QTest::newRow("update required on an eligible network")
            << 0 << QStringLiteral("Install the update to keep using OrvexProxy.") << false;
        QTest::newRow("network not classified")
            << 1 << QStringLiteral("A home or mobile internet connection is required.") << false;
        QTest::newRow("network refused") << 2 << NetworkEligibility::kRefusedReason << false;
        QTest::newRow("consent never accepted")
            << 3 << QStringLiteral("Community sharing consent was not recorded by the installer. Reinstall OrvexProxy to continue.")
            << false;
        QTest::newRow("agent does not report sharing")
            << 4 << QStringLiteral("The relay could not activate Community sharing.") << true;
    }

    void startSharingRefusals()
    {
        QFETCH(int, setup);
        QFETCH(QString, sentence);
        QFETCH(bool, agentStarted);
        FakeWorld world;
        world.runtime.contributorComesUp = false;   // keeps start-up from sharing
        // Rows 0 and 4 need nothing before start. Row 0 is arranged afterwards, and row 4 relies
        // on contributorComesUp being false.
        switch (setup) {
        case 0: break;
        case 1: world.api.eligibilityStep.failAlways(relayFailure(502)); break;
        case 2: world.api.eligibility = refusedNetwork(); break;
        case 3: world.api.status.consentAccepted = false; break;
        default: break;
        }
        world.start();
        AppController &controller = world.controller();
        // The 426 must come on a refresh after start-up, with eligibility already known, so that
        // the update gate refuses sharing rather than the network gate.
        if (setup == 0) {
            world.api.listExitsStep.failOnce(relayFailure(426, QStringLiteral("Too old")));
            runTask(controller.refreshExits(true));
            QVERIFY(controller.networkEligibility()->eligible);
        }
        // Clearing the log makes the counts below cover only startSharing.
        world.log.clear();
        const CommunityStatus before = controller.communityStatus();
        runTask(controller.startSharing());

        QCOMPARE(controller.errorMessage(), std::optional<QString>(sentence));
        QCOMPARE(world.log.count("runtime.startContributor"), agentStarted ? 1 : 0);
        // A refusal must leave the community status, the busy flag and the stored preferences
        // unchanged.
        QCOMPARE(controller.communityStatus(), before);
        QVERIFY(!controller.busy());
        QCOMPARE(world.log.count("preferences.write"), 0);
    }

    // Each row names a gate that closes while the agent is starting. world.closeGate returns the
    // sentence the controller is then expected to show.
    void gateClosingDuringTheAgentStartStopsIt_data()
    {
        QTest::addColumn<QString>("gate");
        QTest::newRow("required update") << "update";
        QTest::newRow("device no longer authorized") << "token";
        QTest::newRow("network refused") << "network";
    }

    // If a gate closes between starting the agent and the agent coming up, the controller must
    // stop the agent once rather than leave it running.
    void gateClosingDuringTheAgentStartStopsIt()
    {
        QFETCH(QString, gate);
        FakeWorld world;
        world.runtime.contributorComesUp = false;   // keeps start-up from sharing
        world.start();
        AppController &controller = world.controller();
        // Switching contributorComesUp on only now lets this start succeed, while start-up above
        // did not share.
        world.runtime.contributorComesUp = true;
        world.runtime.startContributorStep.hold();
        QCoro::Task<> starting = controller.startSharing();
        // calls() reaching 2 counts start-up's attempt plus this one, so the gate is closed only
        // once the new start is actually waiting.
        QVERIFY(waitUntil([&] { return world.runtime.startContributorStep.calls() == 2; }));
        const QString sentence = world.closeGate(gate);
        world.log.clear();
        world.runtime.startContributorStep.release();
        runTask(std::move(starting));
        // The drain lets any stop triggered after the start finishes complete before the checks
        // run.
        drainEvents(1ms);

        QVERIFY(!controller.sharing());
        QVERIFY(!world.runtime.contributorRunning());
        QCOMPARE(world.log.count("runtime.stopContributor"), 1);
        QVERIFY(!controller.communityStatus().sharingActive);
        QCOMPARE(controller.errorMessage(), std::optional<QString>(sentence));
    }

    // Without a contributor token, startSharing returns at once. canShare is false, the agent is
    // not started and nothing is announced.
    void startSharingWithoutContributorTokenDoesNothing()
    {
        FakeWorld world;
        world.credentials.contributorToken.reset();
        world.start();
        AnnouncementRecorder recorder(world.controller());
        runTask(world.controller().startSharing());
        QVERIFY(!world.controller().canShare());
        QCOMPARE(world.log.count("runtime.startContributor"), 0);
        QCOMPARE(recorder.count(), 0);
    }

    // Stopping sharing while connected also disconnects, in the order client, agent, then
    // preferences. resumeConnection is saved as false, so a later launch does not reconnect.
    void stopSharingWhileConnectedDisconnects()
    {
        FakeWorld world;
        world.preferences.stored = AppPreferences{QString(), true};
        world.start();
        AppController &controller = world.controller();
        QVERIFY(controller.connected());
        world.log.clear();
        runTask(controller.stopSharing());
        drainEvents(1ms);

        QCOMPARE(world.log.only({"runtime.stopClient", "runtime.stopContributor", "preferences.write"}),
                 (QStringList{"runtime.stopClient", "runtime.stopContributor", "preferences.write"}));
        QVERIFY(!controller.connected());
        QVERIFY(!controller.sharing());
        QVERIFY(controller.exitAddress().isEmpty());
        QVERIFY(!controller.connectedAt().has_value());
        QVERIFY(!controller.communityStatus().sharingActive);
        QVERIFY(controller.sharingStoppedByUser());
        QVERIFY(!world.preferences.writes.last().resumeConnection);
        // The client exit caused by this stop is not treated as a drop, so no recovery time is
        // recorded.
        QVERIFY(!controller.lastRecoveryAt().has_value());

        // Starting again clears the user's stop.
        runTask(controller.startSharing());
        QVERIFY(controller.sharing());
        QVERIFY(!controller.sharingStoppedByUser());
    }

    // When stopping the agent fails, the user's choice to stop is still recorded and the failure
    // is shown with its exception prefix. The status keeps sharing marked active because the agent
    // is still running.
    void failedStopStillCountsAsTheUsersChoice()
    {
        FakeWorld world;
        world.start();
        AppController &controller = world.controller();
        // The third argument is the text that follows the ProcessException prefix in
        // errorMessage().
        world.runtime.stopContributorStep.failOnce(failure<ProcessError>(QStringLiteral("orvex-agent"), QStringList{},
                                                                         QStringLiteral("still running")));
        runTask(controller.stopSharing());
        QVERIFY(controller.sharingStoppedByUser());
        QVERIFY(controller.errorMessage()->startsWith(QStringLiteral("ProcessException: still running")));
        QVERIFY(controller.communityStatus().sharingActive);
    }
};

// QTEST_GUILESS_MAIN creates a QCoreApplication, whose event loop the coroutines and drainEvents
// need.
QTEST_GUILESS_MAIN(AppControllerOnboardingTest)
#include "test_app_controller_onboarding.moc"
