// Connecting with verification, disconnecting, switching location, and the
// remembered resume flag.
#include "controllers/app_controller.h"
#include "core/errors.h"
#include "support/fake_services.h"
#include "support/run_task.h"

#include <QSet>
#include <QtTest>

using namespace orvex;
using namespace orvex::test;
using namespace std::chrono_literals;

namespace {

// Keys are built with locationKey, the same helper the assertions compare selectedLocationKey and
// stored preferences against.
const QString kBerlinKey = locationKey(QStringLiteral("DE"), QStringLiteral("Berlin"));
const QString kParisKey = locationKey(QStringLiteral("FR"), QStringLiteral("Paris"));
// The label joins country and city with an em dash; the error sentence and the notification text
// are compared against it.
const QString kBerlinLabel = QStringLiteral("Germany \u2014 Berlin");

} // namespace

class AppControllerConnectionTest : public QObject
{
    Q_OBJECT

private slots:
    void connectVerifiesThenActivates()
    {
        FakeWorld world;
        // Berlin is chosen and resume is off, so start-up does not connect and the one preference
        // write counted below comes from the connect.
        world.preferences.stored = AppPreferences{kBerlinKey, false};
        world.start();
        AppController &controller = world.controller();
        const int writes = static_cast<int>(world.preferences.writes.size());
        world.log.clear();
        AnnouncementRecorder recorder(controller);
        // The clock moves 2s past start-up, so connectedAt can only match if it is read from the
        // fake clock and not from start-up time.
        world.clock.advance(2s);   // "now" must come from the clock
        runTask(controller.toggleConnection());
        drainEvents(1ms);

        // only() filters the log to these three entries, so their order is enforced while
        // unrelated entries are ignored: start, exit check, then activation.
        QCOMPARE(world.log.only({"runtime.startClient", "runtime.detectExitAddress", "runtime.activateClient"}),
                 (QStringList{"runtime.startClient", "runtime.detectExitAddress", "runtime.activateClient"}));
        QCOMPARE(world.runtime.clientStarts, QStringList{QStringLiteral("Berlin|DE|consumer-1")});
        QVERIFY(controller.connected());
        QCOMPARE(controller.exitAddress(), world.runtime.exitAddress);
        QCOMPARE(controller.connectedAt(), std::optional<QDateTime>(world.clock.now()));
        QCOMPARE(controller.connectedLocation(),
                 std::optional<ExitLocation>(ExitLocation{"DE", "Berlin", kBerlinLabel}));
        // One notification is shown, made of the country code and the location label.
        QCOMPARE(world.notifier.shown, QStringList{"DE|" + kBerlinLabel});
        QVERIFY(controller.connectedNetwork().has_value());
        QCOMPARE(controller.connectedNetwork()->isp, QStringLiteral("Exit ISP"));
        // The connect writes exactly once, keeping the chosen key and turning the resume flag on.
        QCOMPARE(world.preferences.writes.size(), writes + 1);
        QCOMPARE(world.preferences.writes.last(), (AppPreferences{kBerlinKey, true}));

        // Shape of the operation: busy with no error first, not busy last.
        QVERIFY(recorder.count() >= 3);
        QVERIFY(recorder.announcements().first().busy);
        QVERIFY(!recorder.announcements().first().errorMessage.has_value());
        QVERIFY(!controller.busy());
        QVERIFY(!controller.errorMessage().has_value());
    }

    void connectRefusals_data()
    {
        // The setup number picks which refusal connectRefusals arranges; all rows expect no
        // runtime start and the given sentence.
        QTest::addColumn<int>("setup");
        QTest::addColumn<QString>("sentence");

        QTest::newRow("required update offered") << 0 << QStringLiteral("Install the update to keep using OrvexProxy.");
        QTest::newRow("relay demanded an update") << 1 << QStringLiteral("Install the update to keep using OrvexProxy.");
        QTest::newRow("network not classified") << 2 << QStringLiteral("A home or mobile internet connection is required.");
        QTest::newRow("network refused") << 3 << QStringLiteral("Hosting networks cannot connect.");
        QTest::newRow("sharing not active") << 4 << QStringLiteral("Community sharing must be active before connecting.");
        QTest::newRow("random with no locations") << 5 << QStringLiteral("No OrvexProxy location is currently online.");
        QTest::newRow("chosen location not listed") << 6 << QStringLiteral("No OrvexProxy location is currently online.");
    }

    void connectRefusals()
    {
        QFETCH(int, setup);
        QFETCH(QString, sentence);
        FakeWorld world;
        // Setup 1 has no case here: its failure has to be arranged after start-up, further down.
        switch (setup) {
        case 0: world.updates.offer = sampleUpdate(true); break;
        // Every eligibility check fails with a 500, so the network is never classified.
        case 2: world.api.eligibilityStep.failAlways(relayFailure(500)); break;
        case 3: world.api.eligibility = refusedNetwork(QStringLiteral("192.0.2.50"), QStringLiteral("Hosting networks cannot connect.")); break;
        case 4: world.runtime.contributorComesUp = false; break;
        case 5: world.api.exits = {}; break;
        // With no exits listed, a chosen Berlin gives the same sentence as a random choice with no
        // locations.
        case 6:
            world.api.exits = {};
            world.preferences.stored = AppPreferences{kBerlinKey, false};
            break;
        default: break;
        }
        world.start();
        AppController &controller = world.controller();
        // A forced refresh whose exit listing fails once with 426 sets updateRequired before the
        // connect is tried.
        if (setup == 1) {
            world.api.listExitsStep.failOnce(relayFailure(426, QStringLiteral("Too old")));
            runTask(controller.refreshExits(true));
            QVERIFY(controller.updateRequired());
        }
        // The whole list of writes is compared afterwards, so a refused connect must not add or
        // change any write.
        const QList<AppPreferences> writesBefore = world.preferences.writes;
        runTask(controller.toggleConnection());

        QCOMPARE(controller.errorMessage(), std::optional<QString>(sentence));
        QCOMPARE(world.log.count("runtime.startClient"), 0);
        QVERIFY(!controller.connected());
        QVERIFY(!controller.busy());
        // A failed connect leaves the remembered state alone.
        QCOMPARE(world.preferences.writes, writesBefore);
    }

    void gateClosingDuringAConnectEndsIt_data()
    {
        QTest::addColumn<QString>("heldStep");
        QTest::addColumn<QString>("gate");
        // Three held steps times three gates gives nine rows.
        for (const char *step : {"start", "exit check", "activation"}) {
            for (const char *gate : {"update", "token", "network"})
                QTest::addRow("%s held, %s", step, gate) << QString::fromLatin1(step) << QString::fromLatin1(gate);
        }
    }

    void gateClosingDuringAConnectEndsIt()
    {
        QFETCH(QString, heldStep);
        QFETCH(QString, gate);
        FakeWorld world;
        world.start();
        AppController &controller = world.controller();
        // Picks which runtime step to hold; any name other than "start" or "exit check" holds
        // activation.
        Step &held = heldStep == QLatin1String("start")        ? world.runtime.startClientStep
                   : heldStep == QLatin1String("exit check") ? world.runtime.detectStep
                                                               : world.runtime.activateStep;
        held.hold();
        QCoro::Task<> connecting = controller.toggleConnection();
        // Waiting for the held step's first call makes the gate close while the connect is inside
        // that step, not before it begins.
        QVERIFY(waitUntil([&] { return held.calls() == 1; }));
        const QString sentence = world.closeGate(gate);
        // The log is cleared after closeGate, so the counts below cover only what the connect does
        // once it resumes.
        world.log.clear();
        held.release();
        runTask(std::move(connecting));
        drainEvents(1ms);

        QVERIFY(!controller.connected());
        QVERIFY(!world.runtime.clientListening());
        // Exactly one stopClient: the started proxy is torn down once, whichever step was held.
        QCOMPARE(world.log.count("runtime.stopClient"), 1);
        // The switch is never made once the gate has closed.
        QCOMPARE(world.log.count("runtime.activateClient"), 0);
        QCOMPARE(controller.errorMessage(), std::optional<QString>(sentence));
        QVERIFY(!controller.busy());
    }

    void forgettingTheDeviceMidwayEndsAResumingConnect_data()
    {
        QTest::addColumn<QString>("heldForgetStep");
        QTest::newRow("while the agent stops") << "stop agent";
        QTest::newRow("while the tokens are cleared") << "clear tokens";
    }

    void forgettingTheDeviceMidwayEndsAResumingConnect()
    {
        QFETCH(QString, heldForgetStep);
        FakeWorld world;
        world.start();
        AppController &controller = world.controller();
        Step &forgetStep = heldForgetStep == QLatin1String("stop agent") ? world.runtime.stopContributorStep
                                                                         : world.credentials.clearTokensStep;
        world.runtime.startClientStep.hold();
        QCoro::Task<> connecting = controller.toggleConnection();
        QVERIFY(waitUntil([&] { return world.runtime.startClientStep.calls() == 1; }));

        // A 401 arrives; the device is being forgotten when the connect resumes.
        const QString sentence = QStringLiteral("This device is no longer authorized.");
        // Registration fails with 401 from now on and one eligibility check fails with 401, so the
        // forced refresh below starts forgetting the device.
        world.api.registerStep.failAlways(relayFailure(401, sentence));
        world.api.eligibilityStep.failOnce(relayFailure(401));
        // Holding the forget step keeps the device partway through being forgotten while the
        // connect resumes.
        forgetStep.hold();
        QCoro::Task<> refreshing = controller.refreshExits(true);
        QVERIFY(waitUntil([&] { return forgetStep.calls() == 1; }));
        world.log.clear();
        world.runtime.startClientStep.release();
        // The connect is run to its end while the forget is still held; only then is the forget
        // released and the refresh finished.
        runTask(std::move(connecting));
        forgetStep.release();
        runTask(std::move(refreshing));
        drainEvents(1ms);

        QVERIFY(!controller.connected());
        QVERIFY(!world.runtime.clientListening());
        QCOMPARE(world.log.count("runtime.activateClient"), 0);
        // The message shown is the sentence carried by the 401 registration failure.
        QCOMPARE(controller.errorMessage(), std::optional<QString>(sentence));
    }

    void failedBackgroundRefreshLeavesAConnectGoing()
    {
        FakeWorld world;
        world.start();
        AppController &controller = world.controller();
        world.runtime.detectStep.hold();
        QCoro::Task<> connecting = controller.toggleConnection();
        QVERIFY(waitUntil([&] { return world.runtime.detectStep.calls() == 1; }));
        // The relay has a hiccup: that is no verdict on the network.
        world.api.eligibilityStep.failOnce(relayFailure(503));
        runTask(controller.refreshExits(true));
        world.runtime.detectStep.release();
        runTask(std::move(connecting));

        QVERIFY(controller.connected());
        QVERIFY(!controller.errorMessage().has_value());
    }

    void quittingDuringASwitchKeepsTheResumeChoice()
    {
        FakeWorld world;
        world.preferences.stored = AppPreferences{kBerlinKey, true};
        world.start();
        AppController &controller = world.controller();
        QVERIFY(controller.connected());
        // Holding stopClient stops the switch partway, so dispose runs in the middle of it.
        world.runtime.stopClientStep.hold();
        QCoro::Task<> switching = controller.selectLocation(kParisKey);
        QVERIFY(waitUntil([&] { return world.runtime.stopClientStep.calls() == 1; }));
        runTask(controller.dispose());
        // After dispose the restart fails once; the last write must still hold Paris with resume
        // on, unlike the failed switch row of resumeFlag, which writes resume off.
        world.runtime.startClientStep.failOnce(failure<StateError>(QStringLiteral("OrvexProxy is shutting down.")));
        world.runtime.stopClientStep.release();
        runTask(std::move(switching));

        QCOMPARE(world.preferences.writes.last(), (AppPreferences{kParisKey, true}));
    }

    void exitCheckSucceedsOnSecondAttempt()
    {
        FakeWorld world;
        world.start();
        AppController &controller = world.controller();
        // The first exit check fails once; the retry waits one second on the fake clock.
        world.runtime.detectStep.failOnce(failure<SocketError>(QStringLiteral("Connection reset")));
        auto connecting = controller.toggleConnection();
        drainEvents(1ms);
        // Waiting the one second on the clock, not connected yet.
        QCOMPARE(world.clock.sleeperCount(), 1);
        QCOMPARE(world.runtime.detectStep.calls(), 1);
        QVERIFY(!controller.connected());
        // 999ms is not enough to wake the sleeper; the extra 1ms makes it exactly 1000ms and the
        // second check runs.
        world.clock.advance(999ms);
        QCOMPARE(world.runtime.detectStep.calls(), 1);
        world.clock.advance(1ms);
        runTask(std::move(connecting));

        QCOMPARE(world.runtime.detectStep.calls(), 2);
        QVERIFY(controller.connected());
        QCOMPARE(controller.exitAddress(), world.runtime.exitAddress);
        QVERIFY(!controller.errorMessage().has_value());
    }

    void failedVerificationStopsTheProxy_data()
    {
        QTest::addColumn<bool>("activationFails");
        QTest::newRow("both exit checks fail") << false;
        QTest::newRow("activation fails") << true;
    }

    void failedVerificationStopsTheProxy()
    {
        QFETCH(bool, activationFails);
        FakeWorld world;
        world.preferences.stored = AppPreferences{kBerlinKey, false};
        world.start();
        AppController &controller = world.controller();
        // Either activation fails after a good exit check, or every exit check times out.
        if (activationFails)
            world.runtime.activateStep.failOnce(failure<ProcessError>(QStringLiteral("reg"), QStringList{}, QStringLiteral("denied")));
        else
            world.runtime.detectStep.failAlways(failure<TimeoutError>(QStringLiteral("No answer")));
        const QList<AppPreferences> writesBefore = world.preferences.writes;
        world.log.clear();
        auto connecting = controller.toggleConnection();
        drainEvents(1ms);
        // Advancing by 1s lets the retry wait end, so in the timeout row the second exit check
        // runs and fails.
        world.clock.advance(1s);
        runTask(std::move(connecting));

        QCOMPARE(controller.errorMessage(),
                 std::optional<QString>("Could not reach the internet through " + kBerlinLabel
                                        + ". Please try another location."));
        // The activation row stops after one exit check that succeeded; the timeout row makes both
        // attempts.
        QCOMPARE(world.runtime.detectStep.calls(), activationFails ? 1 : 2);
        // The proxy is stopped as the last logged step, with no notification and no preference
        // write.
        QCOMPARE(world.log.entries().last(), QStringLiteral("runtime.stopClient"));
        QVERIFY(!world.runtime.clientListening());
        QVERIFY(!controller.connected());
        QVERIFY(controller.exitAddress().isEmpty());
        QVERIFY(!controller.connectedAt().has_value());
        QCOMPARE(world.notifier.shown, QStringList{});
        QCOMPARE(world.preferences.writes, writesBefore);
    }

    void startFailurePassesOnUnchanged()
    {
        FakeWorld world;
        world.start();
        // The process failure sets up the expected text below: its message, then the command and
        // arguments on a second indented line.
        world.runtime.startClientStep.failOnce(
            failure<ProcessError>(QStringLiteral("orvex-client"), QStringList{"--port", "1080"}, QStringLiteral("bind failed")));
        runTask(world.controller().toggleConnection());
        QCOMPARE(world.controller().errorMessage(),
                 std::optional<QString>(QStringLiteral("ProcessException: bind failed\n  Command: orvex-client --port 1080")));
        // A failed start ends the connect before any exit check.
        QCOMPARE(world.runtime.detectStep.calls(), 0);
    }

    void failedNotificationAndSaveKeepTheConnection()
    {
        FakeWorld world;
        world.start();
        // Both the notification and the save fail on every call, yet the connection stays up.
        world.notifier.step.failAlways(failure<PlainError>(QStringLiteral("no tray")));
        world.preferences.writeStep.failAlways(failure<PlainError>(QStringLiteral("read-only")));
        runTask(world.controller().toggleConnection());
        drainEvents(1ms);
        QVERIFY(world.controller().connected());
        // The notifier's list still holds the one attempted notification.
        QCOMPARE(world.notifier.shown.size(), 1);
        QCOMPARE(world.controller().errorMessage(),
                 std::optional<QString>(QStringLiteral("OrvexProxy could not save your previous configuration.")));
        // The resume flag held in memory is on even though writing it failed.
        QVERIFY(world.controller().preferences().resumeConnection);
    }

    void disconnect()
    {
        FakeWorld world;
        world.preferences.stored = AppPreferences{QString(), true};
        world.start();
        AppController &controller = world.controller();
        QVERIFY(controller.connected());
        // Even when the write fails, the held record says "do not resume".
        world.preferences.writeStep.failOnce(failure<PlainError>(QStringLiteral("disk full")));
        world.log.clear();
        runTask(controller.toggleConnection());
        drainEvents(1ms);

        // Among starts and stops, only one stopClient runs: the disconnect never restarts the
        // proxy.
        QCOMPARE(world.log.only({"runtime.stopClient", "runtime.startClient"}), QStringList{"runtime.stopClient"});
        QVERIFY(!controller.connected());
        QVERIFY(controller.exitAddress().isEmpty());
        QVERIFY(!controller.connectedAt().has_value());
        QVERIFY(!controller.preferences().resumeConnection);
        QVERIFY(!world.preferences.writes.last().resumeConnection);
        QCOMPARE(controller.errorMessage(),
                 std::optional<QString>(QStringLiteral("OrvexProxy could not save your previous configuration.")));
        // Our own stop is not a dropped connection.
        QVERIFY(!controller.lastRecoveryAt().has_value());
        // The one start is the resumed connection from start-up.
        QCOMPARE(world.runtime.clientStarts.size(), 1);
    }

    void resumeFlag_data()
    {
        // storedResume is the flag at start-up, exitsOffered empties the exit list when false,
        // resume is the expected flag afterwards and written says whether a write must follow.
        QTest::addColumn<bool>("storedResume");
        QTest::addColumn<bool>("exitsOffered");
        QTest::addColumn<int>("action");
        QTest::addColumn<bool>("resume");
        QTest::addColumn<bool>("written");

        // action: 0 connect, 1 disconnect, 2 switch, 3 failed switch, 4 stop sharing,
        // 5 choose while disconnected, 6 start sharing, 7 failed connect
        QTest::newRow("connect") << false << true << 0 << true << true;
        QTest::newRow("disconnect") << true << true << 1 << false << true;
        QTest::newRow("switch") << true << true << 2 << true << true;
        QTest::newRow("failed switch") << true << true << 3 << false << true;
        QTest::newRow("stop sharing") << true << true << 4 << false << true;
        QTest::newRow("choice while disconnected, on") << true << false << 5 << true << true;
        QTest::newRow("choice while disconnected, off") << false << true << 5 << false << true;
        QTest::newRow("start sharing") << true << false << 6 << true << true;
        QTest::newRow("failed connect") << true << false << 7 << true << false;
    }

    void resumeFlag()
    {
        QFETCH(bool, storedResume);
        QFETCH(bool, exitsOffered);
        QFETCH(int, action);
        QFETCH(bool, resume);
        QFETCH(bool, written);
        FakeWorld world;
        world.preferences.stored = AppPreferences{QString(), storedResume};
        // With no exits, start-up does not resume the connection, so rows that store resume on
        // still start disconnected.
        if (!exitsOffered)
            world.api.exits = {};
        // The agent is kept down only during start-up, so sharing is inactive until startSharing
        // runs with the agent allowed up.
        if (action == 6)
            world.runtime.contributorComesUp = false;
        world.start();
        AppController &controller = world.controller();
        if (action == 6)
            world.runtime.contributorComesUp = true;
        const int writes = static_cast<int>(world.preferences.writes.size());

        switch (action) {
        case 0:
        case 1:
        case 7: runTask(controller.toggleConnection()); break;
        case 2: runTask(controller.selectLocation(kParisKey)); break;
        case 3:
            world.runtime.startClientStep.failOnce(failure<PlainError>(QStringLiteral("bind failed")));
            runTask(controller.selectLocation(kParisKey));
            break;
        case 4: runTask(controller.stopSharing()); break;
        case 5: runTask(controller.selectLocation(kBerlinKey)); break;
        case 6: runTask(controller.startSharing()); break;
        default: QFAIL("unknown action");
        }

        QCOMPARE(controller.preferences().resumeConnection, resume);
        // A required write must carry both the expected flag and the controller's current selected
        // key.
        if (written) {
            QVERIFY(world.preferences.writes.size() > writes);
            QCOMPARE(world.preferences.writes.last().resumeConnection, resume);
            QCOMPARE(world.preferences.writes.last().selectedLocationKey, controller.selectedLocationKey());
        } else {
            QCOMPARE(world.preferences.writes.size(), writes);
        }
    }

    void choosingTheSelectedLocationDoesNothing()
    {
        FakeWorld world;
        world.preferences.stored = AppPreferences{kBerlinKey, false};
        world.start();
        const int writes = static_cast<int>(world.preferences.writes.size());
        AnnouncementRecorder recorder(world.controller());
        // Berlin is already selected, so nothing is written and nothing is announced.
        runTask(world.controller().selectLocation(kBerlinKey));
        QCOMPARE(world.preferences.writes.size(), writes);
        QCOMPARE(recorder.count(), 0);
    }

    void switchWhileConnected()
    {
        FakeWorld world;
        world.preferences.stored = AppPreferences{kBerlinKey, true};
        world.start();
        AppController &controller = world.controller();
        QVERIFY(controller.connected());
        world.log.clear();
        AnnouncementRecorder recorder(controller);
        runTask(controller.selectLocation(kParisKey));
        drainEvents(1ms);

        // Among these entries the order must be: write the choice, stop, start, activate, then
        // write again.
        QCOMPARE(world.log.only({"preferences.write", "runtime.stopClient", "runtime.startClient", "runtime.activateClient"}),
                 (QStringList{"preferences.write", "runtime.stopClient", "runtime.startClient", "runtime.activateClient",
                              "preferences.write"}));
        QCOMPARE(world.runtime.clientStarts.last(), QStringLiteral("Paris|FR|consumer-1"));
        QVERIFY(controller.connected());
        QCOMPARE(controller.connectedLocation()->city, QStringLiteral("Paris"));
        QCOMPARE(controller.selectedLocationKey(), kParisKey);
        // The choice is shown before the switch starts; no recovery of our own stop.
        QVERIFY(!recorder.announcements().first().busy);
        QVERIFY(recorder.announcements().at(1).busy);
        QVERIFY(!controller.lastRecoveryAt().has_value());
        QVERIFY(!controller.busy());
    }

    void switchWithoutSharingFails()
    {
        FakeWorld world;
        world.preferences.stored = AppPreferences{kBerlinKey, true};
        world.start();
        AppController &controller = world.controller();
        QVERIFY(controller.connected());
        // The agent ends; before the next refresh the user switches.
        world.runtime.simulateContributorExit();
        drainEvents(1ms);
        runTask(controller.selectLocation(kParisKey));
        QCOMPARE(controller.errorMessage(),
                 std::optional<QString>(QStringLiteral("Community sharing must be active before connecting.")));
        QVERIFY(!controller.connected());
        // No new start: the only start is the resumed connection from start-up.
        QCOMPARE(world.runtime.clientStarts.size(), 1);
        QVERIFY(!world.preferences.writes.last().resumeConnection);
    }

    void randomDrawsEveryLocation()
    {
        FakeWorld world;
        world.api.exits = {exitNode("DE", "Germany", "Berlin"), exitNode("FR", "France", "Paris"),
                           exitNode("JP", "Japan", "Tokyo")};
        world.start();
        AppController &controller = world.controller();
        QVERIFY(controller.randomLocationSelected());
        QSet<QString> picked;
        // Connect and disconnect repeat until all three exits have been drawn, capped at 60
        // rounds.
        for (int attempt = 0; attempt < 60 && picked.size() < 3; ++attempt) {
            runTask(controller.toggleConnection());
            QVERIFY(controller.connected());
            picked.insert(world.runtime.clientStarts.last());
            runTask(controller.toggleConnection());
        }
        QCOMPARE(picked, (QSet<QString>{"Berlin|DE|consumer-1", "Paris|FR|consumer-1", "Tokyo|JP|consumer-1"}));
        // Drawing a location never replaces the random choice with a concrete key.
        QCOMPARE(controller.selectedLocationKey(), QStringLiteral("random"));
    }

    void busyRefusesOverlap()
    {
        FakeWorld world;
        world.start();
        AppController &controller = world.controller();
        // Holding the start keeps the first connect busy, and the calls made during that time must
        // have no effect.
        world.runtime.startClientStep.hold();
        auto connecting = controller.toggleConnection();
        drainEvents(1ms);
        QVERIFY(controller.busy());
        runTask(controller.toggleConnection());
        runTask(controller.selectLocation(kParisKey));
        runTask(controller.stopSharing());
        // There is still one start, the selection is still random and sharing is not marked
        // stopped by the user.
        QCOMPARE(world.runtime.startClientStep.calls(), 1);
        QCOMPARE(controller.selectedLocationKey(), QStringLiteral("random"));
        QVERIFY(!controller.sharingStoppedByUser());
        world.runtime.startClientStep.release();
        runTask(std::move(connecting));
        QVERIFY(controller.connected());
    }
};

// The controller tests need no GUI, so the test runs without a GUI application.
QTEST_GUILESS_MAIN(AppControllerConnectionTest)
#include "test_app_controller_connection.moc"
