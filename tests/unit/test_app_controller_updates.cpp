// Update offers in the controller: the one automatic check, the manual check,
// required updates, and installation with progress and preparation.
#include "controllers/app_controller.h"
#include "core/errors.h"
#include "support/fake_services.h"
#include "support/run_task.h"

#include <QtTest>

using namespace orvex;
using namespace orvex::test;
using namespace std::chrono_literals;

// Each slot builds its own `FakeWorld`, so nothing carries over between slots; `world.log` counts
// calls to the fake services by name.
class AppControllerUpdatesTest : public QObject
{
    Q_OBJECT

private slots:
    void automaticCheckRunsOnce_data()
    {
        // One row where the automatic check answers and one where every attempt throws.
        QTest::addColumn<bool>("checkFails");
        QTest::newRow("check answers") << false;
        QTest::newRow("check fails silently") << true;
    }

    void automaticCheckRunsOnce()
    {
        QFETCH(bool, checkFails);
        FakeWorld world;
        world.updates.offer = sampleUpdate(false);
        // `failAlways` makes every check attempt throw, so a later retry would also fail and the
        // count at the end would still show one.
        if (checkFails)
            world.updates.checkStep.failAlways(failure<SocketError>(QStringLiteral("reset")));
        world.start();
        AppController &controller = world.controller();
        // The check counts as done even when it failed.
        QVERIFY(controller.updateChecked());
        QCOMPARE(world.log.count("updates.checkForUpdate"), 1);
        // A failed check leaves no offer and, per the next line, no error message either.
        QCOMPARE(controller.availableUpdate(), checkFails ? std::nullopt : std::optional<AppUpdate>(sampleUpdate(false)));
        QVERIFY(!controller.errorMessage().has_value());

        // By 45 seconds the exit list has been fetched four times in all, yet the update check is
        // not repeated.
        world.clock.advance(45s);
        QCOMPARE(world.log.count("api.listExits"), 4);
        QCOMPARE(world.log.count("updates.checkForUpdate"), 1);
    }

    void automaticCheckWaitsForTheRelay()
    {
        FakeWorld world;
        // One failed eligibility request keeps the relay from being reached at start, and the
        // update check waits on it.
        world.api.eligibilityStep.failOnce(failure<SocketError>(QStringLiteral("Network is unreachable")));
        world.start();
        QVERIFY(!world.controller().updateChecked());
        QCOMPARE(world.log.count("updates.checkForUpdate"), 0);
        // Once time moves on and the relay is reached, the check that waited runs exactly once.
        world.clock.advance(15s);
        QCOMPARE(world.log.count("updates.checkForUpdate"), 1);
    }

    void requiredOfferWhileConnectedStopsEverything()
    {
        FakeWorld world;
        // Empty location key with resume on, so starting connects and shares.
        world.preferences.stored = AppPreferences{QString(), true};
        // The check is held until after start, so the offer lands while already connected.
        world.updates.checkStep.hold();   // the answer arrives once connected
        world.start();
        AppController &controller = world.controller();
        QVERIFY(controller.connected());
        QVERIFY(controller.sharing());

        // The offer is set before release, so the held check answers with a required update.
        world.updates.offer = sampleUpdate(true);
        world.updates.checkStep.release();
        // Lets the released check's continuation run on the event loop.
        drainEvents(1ms);

        QVERIFY(!controller.connected());
        QVERIFY(!controller.sharing());
        QVERIFY(controller.exitAddress().isEmpty());
        QVERIFY(!controller.connectedAt().has_value());
        QVERIFY(controller.availableUpdate()->required);
        QVERIFY(!controller.updateRequired());
        // Our own stop is no dropped connection to recover.
        QVERIFY(!controller.lastRecoveryAt().has_value());
        // The client was started once at start and not again after the stop.
        QCOMPARE(world.runtime.clientStarts.size(), 1);

        // With a required offer held, connecting is refused with an error message rather than an
        // exception.
        runTask(controller.toggleConnection());
        QCOMPARE(controller.errorMessage(), std::optional<QString>(QStringLiteral("Install the update to keep using OrvexProxy.")));
    }

    void checkNowBeforeRegistrationFails()
    {
        FakeWorld world;
        // Unregistered and without accepted terms, so the controller is not set up.
        world.unregistered();
        world.credentials.termsAccepted = false;
        world.start();
        AppController &controller = world.controller();
        // The recorder is attached after start, so it counts only what the manual check announces.
        AnnouncementRecorder recorder(controller);
        try {
            runTask(controller.checkForUpdateNow());
            QFAIL("expected a failure");
        } catch (const StateError &error) {
            QCOMPARE(error.message(), QStringLiteral("OrvexProxy has not been set up on this device yet."));
        }
        QVERIFY(!controller.updateChecked());
        QCOMPARE(world.log.count("updates.checkForUpdate"), 0);
        // A refused check announces nothing.
        QCOMPARE(recorder.count(), 0);
    }

    void checkNowStoresAndReturnsTheOffer()
    {
        FakeWorld world;
        world.start();
        AppController &controller = world.controller();
        QVERIFY(!controller.availableUpdate().has_value());
        // The offer is set after start, so only the manual check can have picked it up.
        world.updates.offer = sampleUpdate(false, QStringLiteral("2.0.0"));
        AnnouncementRecorder recorder(controller);
        const std::optional<AppUpdate> offer = runTask(controller.checkForUpdateNow());

        QCOMPARE(offer, std::optional<AppUpdate>(sampleUpdate(false, QStringLiteral("2.0.0"))));
        // The held offer is intact after being handed out.
        QCOMPARE(controller.availableUpdate(), offer);
        // Storing the offer produces exactly one announcement.
        QCOMPARE(recorder.count(), 1);
        QVERIFY(controller.sharing());
    }

    void checkNowFailurePassesToTheCaller()
    {
        FakeWorld world;
        world.updates.offer = sampleUpdate(false);
        world.start();
        AppController &controller = world.controller();
        // The failure is armed after start, so the automatic check already stored an offer.
        world.updates.checkStep.failOnce(failure<HttpError>(QStringLiteral("Service unavailable")));
        QVERIFY_THROWS_EXCEPTION(HttpError, runTask(controller.checkForUpdateNow()));
        // The failed manual check keeps the offer stored earlier.
        QCOMPARE(controller.availableUpdate(), std::optional<AppUpdate>(sampleUpdate(false)));
    }

    void installReportsProgressAndPreparesFirst()
    {
        FakeWorld world;
        world.preferences.stored = AppPreferences{QString(), true};
        world.updates.offer = sampleUpdate(false);
        world.start();
        AppController &controller = world.controller();
        QVERIFY(controller.connected());
        // One periodic timer runs while connected.
        QCOMPARE(world.clock.periodicCount(), 1);
        // Clears what start logged so only the installation's calls are compared.
        world.log.clear();
        AnnouncementRecorder recorder(controller);
        runTask(controller.installAvailableUpdate());

        // The download and install call comes first, then the preparation, which stops the client
        // and then the contributor.
        QCOMPARE(world.log.entries(),
                 (QStringList{"updates.downloadAndInstall", "updates.beforeInstall", "runtime.stopClient",
                              "runtime.stopContributor"}));
        QCOMPARE(world.updates.installed, std::optional<AppUpdate>(sampleUpdate(false)));
        // The preparation also stops the periodic timer.
        QCOMPARE(world.clock.periodicCount(), 0);
        QVERIFY(!controller.connected());
        QVERIFY(!controller.sharing());

        QList<std::optional<double>> progress;
        for (const Announcement &announcement : recorder.announcements())
            progress.append(announcement.updateProgress);
        // Five announcements in this order: progress 0, 0.5, none, 1.0, none.
        QCOMPARE(progress, (QList<std::optional<double>>{0.0, 0.5, std::nullopt, 1.0, std::nullopt}));
        // The flag is set in the first announcement and cleared by the last.
        QVERIFY(recorder.announcements().first().installingUpdate);
        QVERIFY(!recorder.announcements().last().installingUpdate);
    }

    void installWithoutOfferOrTwiceDoesNothing()
    {
        FakeWorld world;
        world.start();
        AppController &controller = world.controller();
        AnnouncementRecorder recorder(controller);
        // With no offer held, installing neither downloads nor announces.
        runTask(controller.installAvailableUpdate());
        QCOMPARE(world.log.count("updates.downloadAndInstall"), 0);
        QCOMPARE(recorder.count(), 0);

        world.updates.offer = sampleUpdate(false);
        runTask(controller.checkForUpdateNow());
        // Holding the download keeps the first installation in progress.
        world.updates.downloadStep.hold();
        // The task is kept and awaited later; draining events lets it reach the held download.
        auto installing = controller.installAvailableUpdate();
        drainEvents(1ms);
        QVERIFY(controller.installingUpdate());
        // A second call while installing returns without a second download.
        runTask(controller.installAvailableUpdate());
        QCOMPARE(world.log.count("updates.downloadAndInstall"), 1);
        world.updates.downloadStep.release();
        // Releasing and then awaiting the first task ends the installation.
        runTask(std::move(installing));
        QVERIFY(!controller.installingUpdate());
    }

    void failedInstallation_data()
    {
        QTest::addColumn<bool>("afterPreparation");
        QTest::addColumn<QString>("sentence");
        // A `FormatError` reaches the message with a `FormatException: ` prefix, while the
        // `PlainError` of the next row keeps its bare text.
        QTest::newRow("download fails verification")
            << false << QStringLiteral("FormatException: The installer's signature does not match.");
        QTest::newRow("installer does not start") << true << QStringLiteral("could not start");
    }

    void failedInstallation()
    {
        QFETCH(bool, afterPreparation);
        QFETCH(QString, sentence);
        FakeWorld world;
        world.preferences.stored = AppPreferences{QString(), true};
        // A required offer, which also keeps the client and contributor from starting.
        world.updates.offer = sampleUpdate(true);
        world.start();
        AppController &controller = world.controller();
        // The required offer kept both from starting; give the preparation something to stop.
        world.runtime.setRunning(true, true);
        // Failing the install step lets the preparation run first; failing the download stops
        // before it.
        if (afterPreparation)
            world.updates.installStep.failOnce(failure<PlainError>(QStringLiteral("could not start")));
        else
            world.updates.downloadStep.failOnce(failure<FormatError>(QStringLiteral("The installer's signature does not match.")));
        runTask(controller.installAvailableUpdate());

        QVERIFY(!controller.installingUpdate());
        QVERIFY(!controller.updateProgress().has_value());
        QCOMPARE(controller.errorMessage(), std::optional<QString>(sentence));
        // A failed installation keeps the offer so it can be tried again.
        QCOMPARE(controller.availableUpdate(), std::optional<AppUpdate>(sampleUpdate(true)));
        QCOMPARE(world.log.count("updates.beforeInstall"), afterPreparation ? 1 : 0);
        // Processes and the timer stay as the preparation left them.
        QCOMPARE(controller.connected(), !afterPreparation);
        QCOMPARE(controller.sharing(), !afterPreparation);
        // The timer is stopped only when the preparation ran.
        QCOMPARE(world.clock.periodicCount(), afterPreparation ? 0 : 1);
    }
};

QTEST_GUILESS_MAIN(AppControllerUpdatesTest)
#include "test_app_controller_updates.moc"
