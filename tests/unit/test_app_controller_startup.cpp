// Start-up, the periodic refresh, relay answers turned into state, window-show
// refreshes, recovery of a dropped connection, and disposal.
#include "controllers/app_controller.h"
#include "core/errors.h"
#include "support/fake_services.h"
#include "support/run_task.h"

#include <QNetworkInterface>
#include <QtTest>

using namespace orvex;
using namespace orvex::test;
using namespace std::chrono_literals;

// Registers std::exception_ptr and the list of InterfaceAddress as meta-types so both can serve as
// QTest data columns.
Q_DECLARE_METATYPE(std::exception_ptr)
Q_DECLARE_METATYPE(QList<AppController::InterfaceAddress>)

namespace {

// These are all the call names start-up can make. log.only(kStartupCalls) keeps just these, in
// logged order, so other calls the fakes log do not disturb the comparison in startupOrder.
const QStringList kStartupCalls = {
    "runtime.prepare",        "credentials.readConsumerToken", "credentials.readContributorToken",
    "preferences.read",       "credentials.readTermsAccepted", "api.lookupNetwork",
    "api.registerDevice",     "credentials.writeTokens",       "api.networkEligibility",
    "api.listExits",          "api.communityStatus",           "credentials.readProvisionedConsentVersion",
    "runtime.startContributor", "runtime.startClient"};

// Starts initialize twice before awaiting either, so the second call begins while the first is
// still running. Awaiting both lets a test check that only one start-up took place.
QCoro::Task<> initializeTwice(AppController &controller)
{
    auto first = controller.initialize();
    auto second = controller.initialize();
    co_await std::move(first);
    co_await std::move(second);
}

} // namespace

class AppControllerStartupTest : public QObject
{
    Q_OBJECT

private slots:
    // The token read is held so both initialize calls overlap. A third call after completion must
    // repeat nothing either, and exactly one periodic timer must exist.
    void initializeRunsOnce()
    {
        FakeWorld world;
        world.credentials.readTokensStep.hold();
        AppController &controller = world.controller();
        auto both = initializeTwice(controller);
        drainEvents(1ms);
        // While the read is held, initialized() stays false, showing the flag is set only at the
        // end of start-up.
        QVERIFY(!controller.initialized());
        world.credentials.readTokensStep.release();
        runTask(std::move(both));
        runTask(controller.initialize());

        QVERIFY(controller.initialized());
        QCOMPARE(world.log.count("runtime.prepare"), 1);
        QCOMPARE(world.log.count("credentials.readConsumerToken"), 1);
        QCOMPARE(world.log.count("api.listExits"), 1);
        QCOMPARE(world.clock.periodicCount(), 1);
    }

    // Each row gives the exact start-up sequence. Registered devices go straight to eligibility,
    // while unregistered ones first do lookupNetwork, registerDevice and writeTokens.
    // runtime.startClient appears only when the stored preference asks to resume the connection.
    void startupOrder_data()
    {
        QTest::addColumn<bool>("registered");
        QTest::addColumn<bool>("resume");
        QTest::addColumn<QStringList>("calls");

        QTest::newRow("registered device restores sharing")
            << true << false
            << QStringList{"runtime.prepare", "credentials.readConsumerToken", "credentials.readContributorToken",
                           "preferences.read", "credentials.readTermsAccepted", "api.networkEligibility",
                           "api.listExits", "api.communityStatus", "credentials.readProvisionedConsentVersion",
                           "runtime.startContributor"};
        QTest::newRow("registered device restores sharing and the connection")
            << true << true
            << QStringList{"runtime.prepare", "credentials.readConsumerToken", "credentials.readContributorToken",
                           "preferences.read", "credentials.readTermsAccepted", "api.networkEligibility",
                           "api.listExits", "api.communityStatus", "credentials.readProvisionedConsentVersion",
                           "runtime.startContributor", "runtime.startClient"};
        QTest::newRow("unregistered device activates first")
            << false << false
            << QStringList{"runtime.prepare", "credentials.readConsumerToken", "credentials.readContributorToken",
                           "preferences.read", "credentials.readTermsAccepted", "api.lookupNetwork",
                           "api.registerDevice", "credentials.writeTokens", "api.networkEligibility",
                           "api.listExits", "api.communityStatus", "credentials.readProvisionedConsentVersion",
                           "runtime.startContributor"};
    }

    // Beyond the order, both paths must end initialized and sharing, with one timer and no error.
    // The start-up network signature must be recorded without clearing the cached eligibility.
    void startupOrder()
    {
        QFETCH(bool, registered);
        QFETCH(bool, resume);
        QFETCH(QStringList, calls);
        FakeWorld world;
        if (!registered)
            world.unregistered();
        world.preferences.stored = AppPreferences{QString(), resume};
        world.start();

        AppController &controller = world.controller();
        QCOMPARE(world.log.only(kStartupCalls), calls);
        QVERIFY(controller.initialized());
        QCOMPARE(controller.consumerToken(), registered ? QStringLiteral("consumer-1") : QStringLiteral("consumer-new"));
        QVERIFY(controller.sharing());
        QCOMPARE(controller.connected(), resume);
        QCOMPARE(world.clock.periodicCount(), 1);
        QVERIFY(!controller.errorMessage().has_value());
        // The first signature is only recorded.
        QCOMPARE(controller.networkSignature(), std::optional<QString>(world.networkSignature));
        QCOMPARE(world.api.cacheClears, 0);
    }

    // Stored tokens with surrounding whitespace are trimmed when read. The trimmed values are what
    // reach the relay client and the agent.
    void tokensAreTrimmed()
    {
        FakeWorld world;
        world.credentials.consumerToken = QStringLiteral("  consumer-1\n");
        world.credentials.contributorToken = QStringLiteral("\tcontributor-1 ");
        world.start();
        QCOMPARE(world.controller().consumerToken(), QStringLiteral("consumer-1"));
        QCOMPARE(world.controller().contributorToken(), QStringLiteral("contributor-1"));
        QCOMPARE(world.api.lastToken, QStringLiteral("consumer-1"));
        QCOMPARE(world.runtime.contributorTokens, QStringList{QStringLiteral("contributor-1")});
    }

    // A failed runtime preparation puts its message in errorMessage, yet start-up still reads the
    // tokens, marks itself initialized and starts the timer.
    void failedPreparationIsShownButStartupGoesOn()
    {
        FakeWorld world;
        world.credentials.termsAccepted = false;   // keeps later steps from clearing the text
        world.runtime.prepareStep.failOnce(failure<PlainError>(QStringLiteral("Port 1081 is in use")));
        world.start();
        AppController &controller = world.controller();
        QCOMPARE(controller.errorMessage(), std::optional<QString>(QStringLiteral("Port 1081 is in use")));
        QVERIFY(controller.needsTerms());
        QVERIFY(controller.initialized());
        QCOMPARE(controller.consumerToken(), QStringLiteral("consumer-1"));
        QCOMPARE(world.clock.periodicCount(), 1);
    }

    // A failed token read ends start-up at that point. It is still marked initialized, with the
    // error prefixed by the exception kind. No preferences are read, no relay call is made, no
    // timer starts and one announcement is made.
    void failedTokenReadEndsStartupWithoutTimer()
    {
        FakeWorld world;
        world.credentials.readTokensStep.failOnce(failure<FormatError>(QStringLiteral("Store is damaged")));
        AnnouncementRecorder recorder(world.controller());
        world.start();
        AppController &controller = world.controller();
        QVERIFY(controller.initialized());
        QCOMPARE(controller.errorMessage(), std::optional<QString>(QStringLiteral("FormatException: Store is damaged")));
        QCOMPARE(world.clock.periodicCount(), 0);
        QCOMPARE(world.log.count("preferences.read"), 0);
        QCOMPARE(world.log.count("api.networkEligibility"), 0);
        QCOMPARE(recorder.count(), 1);
    }

    // The timer fires every 15 s. Nothing happens at 14 s, one refresh runs at 15 s, and two more
    // by 45 s, giving three listExits calls. None of these announcements shows refreshing.
    void periodicRefreshIsSilent()
    {
        FakeWorld world;
        world.start();
        AppController &controller = world.controller();
        AnnouncementRecorder recorder(controller);
        world.log.clear();
        world.clock.advance(14s);
        QCOMPARE(world.log.count("api.networkEligibility"), 0);
        world.clock.advance(1s);
        QCOMPARE(world.log.count("api.networkEligibility"), 1);
        QCOMPARE(world.log.count("api.listExits"), 1);
        world.clock.advance(30s);
        QCOMPARE(world.log.count("api.listExits"), 3);
        QVERIFY(recorder.count() > 0);
        for (const Announcement &announcement : recorder.announcements())
            QVERIFY(!announcement.refreshing);
        // No network change: the cached classification is kept.
        QCOMPARE(world.api.cacheClears, 0);
    }

    // Registration always fails, so there is no token, and 45 s of ticks make no call at all.
    void tickDoesNothingWithoutToken()
    {
        FakeWorld world;
        world.unregistered();
        world.api.registerStep.failAlways(relayFailure(400, QStringLiteral("Invite required")));
        world.start();
        world.log.clear();
        world.clock.advance(45s);
        QCOMPARE(world.log.entries(), QStringList{});
    }

    // Each tick compares the current network signature with the recorded one. If unchanged, it
    // only refreshes. If changed, it clears the cached eligibility, rechecks, and restores sharing
    // and the saved connection.
    void networkChangeRechecksAndRestores()
    {
        FakeWorld world;
        world.preferences.stored = AppPreferences{QString(), true};
        world.api.exits = {};   // nothing to connect to at start
        world.start();
        AppController &controller = world.controller();
        QVERIFY(controller.sharing());
        QVERIFY(!controller.connected());
        // The agent exits on its own here, so sharing is lost without the user asking for it;
        // stoppedSharingIsNotRestored covers the user's stop.
        world.runtime.simulateContributorExit();
        drainEvents(1ms);
        QVERIFY(!controller.sharing());

        // Same network: the tick only refreshes.
        world.api.exits = {exitNode("DE", "Germany", "Berlin")};
        // One tick on the same network picks up the new exit but restarts neither process.
        world.clock.advance(15s);
        QCOMPARE(controller.locations().size(), 1);
        QVERIFY(!controller.sharing());
        QVERIFY(!controller.connected());
        QCOMPARE(world.api.cacheClears, 0);

        // Another network: fresh classification, then sharing and the connection come back.
        world.log.clear();
        // The signature changes before the next tick, so that tick sees a network change.
        world.networkSignature = QStringLiteral("wlan0=192.0.2.10");
        world.clock.advance(15s);
        QCOMPARE(world.log.only({"api.clearCachedEligibility", "api.networkEligibility", "runtime.startContributor",
                                 "runtime.startClient"}),
                 (QStringList{"api.clearCachedEligibility", "api.networkEligibility", "runtime.startContributor",
                              "runtime.startClient"}));
        QVERIFY(controller.sharing());
        QVERIFY(controller.connected());
        QCOMPARE(controller.networkSignature(), std::optional<QString>(QStringLiteral("wlan0=192.0.2.10")));
    }

    // When reading the signature fails, the tick counts it as no change and keeps the last
    // recorded value. Once reading works again, the difference is noticed and the cache is cleared
    // once.
    void failingSignatureCountsAsNoChange()
    {
        FakeWorld world;
        world.start();
        world.signatureStep.failAlways(failure<PlainError>(QStringLiteral("no interfaces")));
        world.networkSignature = QStringLiteral("other");
        world.clock.advance(15s);
        QCOMPARE(world.api.cacheClears, 0);
        // The recorded value is still the one taken at start-up.
        QCOMPARE(world.controller().networkSignature(), std::optional<QString>(QStringLiteral("eth0=198.51.100.20")));
        world.signatureStep.succeed();
        world.clock.advance(15s);
        QCOMPARE(world.api.cacheClears, 1);
    }

    // The stored location is Tokyo. It is kept when Tokyo is still offered or when nothing is
    // offered at all, and becomes "random" only when other exits exist but Tokyo does not.
    void vanishedLocation_data()
    {
        QTest::addColumn<QList<ExitNode>>("exits");
        QTest::addColumn<bool>("becomesRandom");

        QTest::newRow("still offered") << QList<ExitNode>{exitNode("JP", "Japan", "Tokyo")} << false;
        QTest::newRow("gone, others offered") << QList<ExitNode>{exitNode("FR", "France", "Paris")} << true;
        QTest::newRow("gone, nothing offered") << QList<ExitNode>{} << false;
    }

    void vanishedLocation()
    {
        QFETCH(QList<ExitNode>, exits);
        QFETCH(bool, becomesRandom);
        // locationKey builds the key the controller stores, so the test does not depend on the
        // key's format.
        const QString tokyo = locationKey(QStringLiteral("JP"), QStringLiteral("Tokyo"));
        FakeWorld world;
        world.preferences.stored = AppPreferences{tokyo, false};
        world.api.exits = exits;
        world.start();
        QCOMPARE(world.controller().selectedLocationKey(), becomesRandom ? QStringLiteral("random") : tokyo);
    }

    // A 426 on a tick marks an update as required, stops both processes and clears the connection
    // data, while the relay still counts as reachable. The flag survives later successful
    // refreshes, even after a network change, and nothing is restarted.
    void upgradeRequiredIsStickyAndStopsBoth()
    {
        FakeWorld world;
        world.preferences.stored = AppPreferences{QString(), true};
        world.start();
        AppController &controller = world.controller();
        QVERIFY(controller.connected());
        QVERIFY(controller.sharing());
        QVERIFY(!controller.availableUpdate().has_value());

        // The offer is set only after start-up, so the earlier check found none and the 426
        // handling has to fetch it.
        world.updates.offer = sampleUpdate(false);
        world.api.listExitsStep.failOnce(relayFailure(426, QStringLiteral("Update required")));
        world.clock.advance(15s);

        QVERIFY(controller.updateRequired());
        QVERIFY(!controller.connected());
        QVERIFY(!controller.sharing());
        QVERIFY(controller.exitAddress().isEmpty());
        QVERIFY(!controller.connectedAt().has_value());
        QVERIFY(controller.exits().isEmpty());
        QVERIFY(controller.relayReachable());
        QVERIFY(!controller.relayOffline());
        // No offer was known: a background check fetched one.
        QCOMPARE(controller.availableUpdate(), std::optional<AppUpdate>(sampleUpdate(false)));
        // The count of 2 includes a check made before the 426 arrived.
        QCOMPARE(world.log.count("updates.checkForUpdate"), 2);

        // Later successful refreshes neither clear it nor restore anything.
        world.log.clear();
        // Changing the signature takes the path that would otherwise restore sharing and the
        // connection, showing that the update flag blocks it.
        world.networkSignature = QStringLiteral("eth1=192.0.2.33");
        world.clock.advance(15s);
        QCOMPARE(world.log.count("api.listExits"), 1);
        QVERIFY(controller.updateRequired());
        QCOMPARE(world.log.count("runtime.startContributor"), 0);
        QCOMPARE(world.log.count("runtime.startClient"), 0);
    }

    // Socket and TLS failures mark the relay offline, but a relay error answer does not. Only
    // visible refreshes set errorMessage. Socket and TLS errors are prefixed with the exception
    // kind, and relay answers show their message.
    void refreshFailures_data()
    {
        QTest::addColumn<std::exception_ptr>("failure");
        QTest::addColumn<bool>("silent");
        QTest::addColumn<bool>("offline");
        QTest::addColumn<QString>("error");   // empty: none

        const auto socket = failure<SocketError>(QStringLiteral("Connection refused"));
        const auto tls = failure<TlsError>(QStringLiteral("Certificate rejected"));
        const auto relay = relayFailure(503, QStringLiteral("Relay is busy"));
        QTest::newRow("unreachable, silent") << socket << true << true << QString();
        QTest::newRow("unreachable, visible") << socket << false << true
                                              << QStringLiteral("SocketException: Connection refused");
        QTest::newRow("tls, visible") << tls << false << true << QStringLiteral("TlsException: Certificate rejected");
        QTest::newRow("relay error, silent") << relay << true << false << QString();
        QTest::newRow("relay error, visible") << relay << false << false << QStringLiteral("Relay is busy");
    }

    // Whatever the failure, eligibility and exits are cleared and refreshing ends false. A later
    // successful silent refresh clears the error and the offline flag and brings back the two
    // exits.
    void refreshFailures()
    {
        QFETCH(std::exception_ptr, failure);
        QFETCH(bool, silent);
        QFETCH(bool, offline);
        QFETCH(QString, error);
        FakeWorld world;
        world.start();
        AppController &controller = world.controller();
        AnnouncementRecorder recorder(controller);
        world.api.eligibilityStep.failOnce(failure);
        runTask(controller.refreshExits(silent));

        QCOMPARE(controller.relayOffline(), offline);
        QCOMPARE(controller.relayReachable(), !offline);
        QVERIFY(!controller.networkEligibility().has_value());
        QVERIFY(controller.exits().isEmpty());
        QCOMPARE(controller.errorMessage(), error.isEmpty() ? std::nullopt : std::optional<QString>(error));
        QVERIFY(!controller.refreshing());
        // A visible refresh shows itself; a silent one never does.
        QCOMPARE(recorder.announcements().first().refreshing, !silent);
        QVERIFY(!recorder.announcements().last().refreshing);

        // The next successful refresh clears the error, silent or not.
        runTask(controller.refreshExits(true));
        QVERIFY(!controller.errorMessage().has_value());
        QVERIFY(!controller.relayOffline());
        QCOMPARE(controller.exits().size(), 2);
    }

    // A silent and a visible refresh may overlap. refreshing() follows only visible runs, and a
    // further visible call is dropped while one is active.
    void silentRefreshLeavesAVisibleOnesFlag()
    {
        FakeWorld world;
        world.start();
        AppController &controller = world.controller();
        // Holding listExitsStep parks the silent refresh after its eligibility call, so the
        // visible one starts while it is still in flight.
        world.api.listExitsStep.hold();
        auto silent = controller.refreshExits(true);
        drainEvents(1ms);
        QVERIFY(!controller.refreshing());
        // A visible refresh may start while a silent one runs.
        world.api.eligibilityStep.hold();
        auto visible = controller.refreshExits(false);
        drainEvents(1ms);
        QVERIFY(controller.refreshing());

        // The silent one ends first: the visible one still holds the flag.
        world.api.listExitsStep.release();
        runTask(std::move(silent));
        QVERIFY(controller.refreshing());

        // One visible run at a time.
        const int calls = world.log.count("api.networkEligibility");
        runTask(controller.refreshExits(false));
        // The eligibility count staying the same shows the extra visible call returned without
        // reaching the relay.
        QCOMPARE(world.log.count("api.networkEligibility"), calls);

        world.api.eligibilityStep.release();
        runTask(std::move(visible));
        QVERIFY(!controller.refreshing());
    }

    // A refused network found on a refresh stops the client and the agent and empties the exits
    // and connection details. The relay stays reachable and the refused eligibility is kept.
    void refusedNetworkStopsBothProcesses()
    {
        FakeWorld world;
        world.preferences.stored = AppPreferences{QString(), true};
        world.start();
        AppController &controller = world.controller();
        QVERIFY(controller.connected());
        world.api.eligibility = refusedNetwork();
        runTask(controller.refreshExits(true));
        QVERIFY(!controller.connected());
        QVERIFY(!controller.sharing());
        QVERIFY(controller.exits().isEmpty());
        QVERIFY(controller.exitAddress().isEmpty());
        QVERIFY(!controller.connectedAt().has_value());
        QVERIFY(controller.relayReachable());
        QCOMPARE(controller.networkEligibility(), std::optional<NetworkEligibility>(refusedNetwork()));
    }

    // refreshOnShow runs at most once per 3 s. At 2999 ms it is skipped, at exactly 3000 ms it
    // runs, and the time of each run is stored.
    void windowShowRefreshesOncePerThreeSeconds()
    {
        FakeWorld world;
        world.start();
        AppController &controller = world.controller();
        world.log.clear();
        runTask(controller.refreshOnShow());
        QCOMPARE(world.log.count("api.networkEligibility"), 1);
        world.clock.advance(2999ms);
        runTask(controller.refreshOnShow());
        QCOMPARE(world.log.count("api.networkEligibility"), 1);
        world.clock.advance(1ms);
        runTask(controller.refreshOnShow());
        QCOMPARE(world.log.count("api.networkEligibility"), 2);
        QCOMPARE(controller.lastShowRefreshAt(), std::optional<QDateTime>(world.clock.now()));
    }

    // When the clock has moved back past the last show refresh, the refresh still runs instead of
    // being held back until the clock catches up.
    void windowShowRefreshesAfterTheClockWasSetBack()
    {
        FakeWorld world;
        world.start();
        AppController &controller = world.controller();
        world.log.clear();
        runTask(controller.refreshOnShow());
        world.clock.setBack(10min);
        runTask(controller.refreshOnShow());
        QCOMPARE(world.log.count("api.networkEligibility"), 2);
        QCOMPARE(controller.lastShowRefreshAt(), std::optional<QDateTime>(world.clock.now()));
    }

    // The rows control the second drop. -1 means 29.999 s after the first recovery, and other
    // negative values set the clock back by that many seconds. Only a gap of 30 s or more, or a
    // clock set back, allows another recovery.
    void recoveryDependsOnTheTimeSinceTheLastOne_data()
    {
        QTest::addColumn<int>("secondsLater");   // negative: the clock was set back
        QTest::addColumn<bool>("recovered");
        QTest::newRow("29 s later") << 29 << false;
        QTest::newRow("29.999 s later") << -1 << false;
        QTest::newRow("30 s later") << 30 << true;
        QTest::newRow("clock set back by 5 minutes") << -300 << true;
    }

    // The first client exit is always recovered, which restarts the client. The second is
    // recovered only when the gap allows it, and the number of client starts shows which happened.
    void recoveryDependsOnTheTimeSinceTheLastOne()
    {
        QFETCH(int, secondsLater);
        QFETCH(bool, recovered);
        FakeWorld world;
        world.preferences.stored = AppPreferences{QString(), true};
        world.start();
        AppController &controller = world.controller();
        world.runtime.simulateClientExit();
        drainEvents(1ms);
        QVERIFY(controller.connected());
        QCOMPARE(world.runtime.clientStarts.size(), 2);

        if (secondsLater == -1)
            world.clock.advance(29999ms);
        else if (secondsLater < 0)
            world.clock.setBack(std::chrono::seconds(-secondsLater));
        else
            world.clock.advance(std::chrono::seconds(secondsLater));
        world.runtime.simulateClientExit();
        drainEvents(1ms);
        QCOMPARE(controller.connected(), recovered);
        QCOMPARE(world.runtime.clientStarts.size(), recovered ? 3 : 2);
    }

    // While connected, refreshOnShow makes no call and records no time, so the 3 s window is not
    // used up.
    void windowShowWhileConnectedDoesNotRefresh()
    {
        FakeWorld world;
        world.preferences.stored = AppPreferences{QString(), true};
        world.start();
        AppController &controller = world.controller();
        QVERIFY(controller.connected());
        world.log.clear();
        runTask(controller.refreshOnShow());
        QCOMPARE(world.log.count("api.networkEligibility"), 0);
        QVERIFY(!controller.lastShowRefreshAt().has_value());
    }

    // A dropped client is restarted once, with the cached eligibility cleared and the recovery
    // time recorded. A second drop within 30 s only shows in the state, and the next tick does not
    // reconnect. A drop after the window is recovered again.
    void droppedConnectionRecovery()
    {
        FakeWorld world;
        world.preferences.stored = AppPreferences{QString(), true};
        world.start();
        AppController &controller = world.controller();
        QVERIFY(controller.connected());
        QCOMPARE(world.runtime.clientStarts.size(), 1);

        world.runtime.simulateClientExit();
        drainEvents(1ms);
        QVERIFY(controller.connected());
        QCOMPARE(world.runtime.clientStarts.size(), 2);
        QCOMPARE(world.api.cacheClears, 1);
        QCOMPARE(controller.lastRecoveryAt(), std::optional<QDateTime>(world.clock.now()));

        // Again within 30 seconds: the state shows it, no second recovery.
        world.clock.advance(10s);
        world.runtime.simulateClientExit();
        drainEvents(1ms);
        QVERIFY(!controller.connected());
        QVERIFY(controller.exitAddress().isEmpty());
        QVERIFY(!controller.connectedAt().has_value());
        QCOMPARE(world.runtime.clientStarts.size(), 2);

        // The next tick does not reconnect either (no network change).
        world.clock.advance(5s);
        QCOMPARE(world.runtime.clientStarts.size(), 2);

        // Once 30 seconds have passed, a new drop is recovered again.
        world.clock.advance(15s);
        runTask(controller.toggleConnection());
        QVERIFY(controller.connected());
        const int starts = static_cast<int>(world.runtime.clientStarts.size());
        world.runtime.simulateClientExit();
        drainEvents(1ms);
        QCOMPARE(world.runtime.clientStarts.size(), starts + 1);
        QVERIFY(controller.connected());
    }

    // After the user stops sharing, a network change still clears the cached eligibility but
    // restarts neither the agent nor the client.
    void stoppedSharingIsNotRestored()
    {
        FakeWorld world;
        world.preferences.stored = AppPreferences{QString(), true};
        world.start();
        AppController &controller = world.controller();
        runTask(controller.stopSharing());
        QVERIFY(controller.sharingStoppedByUser());
        world.clock.advance(31s);
        world.log.clear();
        world.networkSignature = QStringLiteral("wlan0=192.0.2.10");
        world.clock.advance(15s);
        QCOMPARE(world.api.cacheClears, 1);
        QCOMPARE(world.log.count("runtime.startContributor"), 0);
        QCOMPARE(world.log.count("runtime.startClient"), 0);
        QVERIFY(!controller.sharing());
    }

    void checkNetworkAgain_data()
    {
        QTest::addColumn<bool>("registered");
        QTest::newRow("registered device rechecks") << true;
        QTest::newRow("unregistered device activates") << false;
    }

    // For a registered device, checkNetworkAgain clears the cached eligibility and rechecks; an
    // unregistered one activates instead, without a cache clear. Either way, sharing returns once
    // the network is a home one.
    void checkNetworkAgain()
    {
        QFETCH(bool, registered);
        FakeWorld world;
        if (!registered)
            world.unregistered();
        // Both eligibility sources are refused so that both paths begin on a refused network.
        world.api.eligibility = refusedNetwork();
        world.api.ownNetwork = refusedNetwork();
        world.start();
        AppController &controller = world.controller();
        QVERIFY(controller.networkEligibility().has_value());
        QVERIFY(!controller.networkEligibility()->eligible);

        world.api.eligibility = homeNetwork();
        world.api.ownNetwork = homeNetwork();
        world.log.clear();
        AnnouncementRecorder recorder(controller);
        runTask(controller.checkNetworkAgain());

        if (registered) {
            QCOMPARE(world.log.only({"api.clearCachedEligibility", "api.networkEligibility", "api.lookupNetwork"}),
                     (QStringList{"api.clearCachedEligibility", "api.networkEligibility"}));
            QVERIFY(recorder.announcements().first().refreshing);
            QVERIFY(controller.networkEligibility()->eligible);
        } else {
            QCOMPARE(world.log.only({"api.clearCachedEligibility", "api.lookupNetwork", "api.registerDevice"}),
                     (QStringList{"api.lookupNetwork", "api.registerDevice"}));
            QCOMPARE(controller.consumerToken(), QStringLiteral("consumer-new"));
        }
        // Back on a home network: sharing is restored.
        QVERIFY(controller.sharing());
    }

    // retryRelay reruns the refresh. The community status is fetched only after the relay answers,
    // so the failed attempts make no status call, and the successful one calls listExits and then
    // communityStatus.
    void retryRelayRefreshesThenCommunity()
    {
        FakeWorld world;
        world.api.eligibilityStep.failOnce(failure<SocketError>(QStringLiteral("Network is unreachable")));
        world.start();
        AppController &controller = world.controller();
        QVERIFY(controller.relayOffline());
        QCOMPARE(world.log.count("api.communityStatus"), 0);

        world.api.eligibilityStep.failOnce(failure<TimeoutError>(QStringLiteral("No answer")));
        runTask(controller.retryRelay());
        QVERIFY(controller.relayOffline());
        QCOMPARE(world.log.count("api.communityStatus"), 0);

        runTask(controller.retryRelay());
        QVERIFY(!controller.relayOffline());
        QCOMPARE(world.log.only({"api.listExits", "api.communityStatus"}),
                 (QStringList{"api.listExits", "api.communityStatus"}));
        QCOMPARE(controller.communityStatus(), world.api.status);
    }

    // When the agent exits on its own, the community status only loses sharingActive, keeps fields
    // such as the required consent version, and one announcement is made.
    void runtimeChangeUpdatesSharingState()
    {
        FakeWorld world;
        world.start();
        AppController &controller = world.controller();
        QVERIFY(controller.communityStatus().sharingActive);
        AnnouncementRecorder recorder(controller);
        world.runtime.simulateContributorExit();
        drainEvents(1ms);
        QVERIFY(!controller.communityStatus().sharingActive);
        QCOMPARE(controller.communityStatus().requiredConsentVersion, QStringLiteral("consent-2"));
        QCOMPARE(recorder.count(), 1);
    }

    // dispose stops the timer and starts the runtime's disposal at once, finishes only after it,
    // and closes the relay client after it. A second call during disposal starts nothing new.
    // Afterwards, runtime events and ticks cause no calls and listeners get no announcements.
    void disposeCutsTimerAndSubscription()
    {
        FakeWorld world;
        world.start();
        AppController &controller = world.controller();
        AnnouncementRecorder recorder(controller);
        world.runtime.disposeStep.hold();
        QCoro::Task<> disposal = controller.dispose();
        // Both checks run before the task is awaited, so removing the timer and starting the
        // runtime's disposal happen before dispose first suspends.
        QCOMPARE(world.clock.periodicCount(), 0);
        QCOMPARE(world.log.count("runtime.dispose"), 1);
        // Not done before the runtime's disposal is; the relay client closes after it.
        drainEvents(5ms);
        QCOMPARE(world.api.closes, 0);
        QCoro::Task<> secondCall = controller.dispose();
        world.runtime.disposeStep.release();
        runTask(std::move(disposal));
        runTask(std::move(secondCall));
        QCOMPARE(world.log.count("runtime.dispose"), 1);
        QCOMPARE(world.api.closes, 1);

        world.log.clear();
        world.runtime.simulateContributorExit();
        drainEvents(1ms);
        world.clock.advance(60s);
        QCOMPARE(world.log.entries(), QStringList{});
        // Listeners are gone too.
        controller.clearError();
        QCOMPARE(recorder.count(), 0);
    }

    // The signature drops loopback and link-local addresses of both families and writes
    // name=address entries joined by commas. Entries are sorted by UTF-16 code units, so "Wired"
    // sorts before "eth10" and "eth10" before "eth2". An empty list gives an empty string.
    void networkSignatureOf_data()
    {
        using Entry = AppController::InterfaceAddress;
        QTest::addColumn<QList<Entry>>("addresses");
        QTest::addColumn<QString>("signature");

        QTest::newRow("only loopback and link-local")
            << QList<Entry>{{"lo", QHostAddress("127.0.0.1")}, {"lo", QHostAddress("::1")},
                            {"eth0", QHostAddress("169.254.10.1")}, {"eth0", QHostAddress("fe80::1")}}
            << QString();
        QTest::newRow("ipv4 and ipv6 alike")
            << QList<Entry>{{"eth0", QHostAddress("192.168.1.20")}, {"eth0", QHostAddress("2001:db8::5")},
                            {"lo", QHostAddress("127.0.0.1")}}
            << QStringLiteral("eth0=192.168.1.20,eth0=2001:db8::5");
        QTest::newRow("sorted by code units")
            << QList<Entry>{{"wlan0", QHostAddress("10.0.0.2")}, {"eth2", QHostAddress("10.0.0.3")},
                            {"eth10", QHostAddress("10.0.0.4")}, {"Wired", QHostAddress("10.0.0.5")}}
            << QStringLiteral("Wired=10.0.0.5,eth10=10.0.0.4,eth2=10.0.0.3,wlan0=10.0.0.2");
        QTest::newRow("nothing") << QList<Entry>{} << QString();
    }

    void networkSignatureOf()
    {
        QFETCH(QList<AppController::InterfaceAddress>, addresses);
        QFETCH(QString, signature);
        // networkSignatureOf is static, so it is checked here without building a FakeWorld.
        QCOMPARE(AppController::networkSignatureOf(addresses), signature);
    }

    // With the real interfaces, the controller's signature must equal networkSignatureOf applied
    // to every interface address and must contain neither loopback address.
    void realNetworkSignatureSkipsLoopback()
    {
        FakeWorld world;
        world.realNetworkSignature = true;
        world.start();
        const std::optional<QString> signature = world.controller().networkSignature();
        QVERIFY(signature.has_value());
        QList<AppController::InterfaceAddress> addresses;
        for (const QNetworkInterface &networkInterface : QNetworkInterface::allInterfaces())
            for (const QNetworkAddressEntry &entry : networkInterface.addressEntries())
                addresses.append({networkInterface.name(), entry.ip()});
        QCOMPARE(*signature, AppController::networkSignatureOf(addresses));
        QVERIFY(!signature->contains(QStringLiteral("127.0.0.1")));
        QVERIFY(!signature->split(QLatin1Char(',')).contains(QStringLiteral("lo=::1")));
    }
};

// QTEST_GUILESS_MAIN creates a QCoreApplication, whose event loop drives the coroutines, timers
// and drainEvents used above.
QTEST_GUILESS_MAIN(AppControllerStartupTest)
#include "test_app_controller_startup.moc"
