// The window redraws only when the controller announces a change (and the
// running time once a second), so every write of a field the window shows
// must be announced. After each operation below, and the runtime's events it
// caused, the facts the window took at the last announcement must equal the
// controller's state.
#include "controllers/app_controller.h"
#include "core/errors.h"
#include "screens/screen_facts.h"
#include "support/fake_services.h"
#include "support/run_task.h"

#include <QtTest>

#include <functional>

using namespace orvex;
using namespace orvex::test;
using namespace std::chrono_literals;

using WorldStep = std::function<void(FakeWorld &)>;
// Registering the std::function alias as a metatype lets the data table carry world-shaping steps
// as cells, which QTest::addColumn and QFETCH need.
Q_DECLARE_METATYPE(WorldStep)

namespace {

// The fields in which two snapshots differ, by name.
QStringList differences(const ScreenFacts &shown, const ScreenFacts &now)
{
    // Names are collected in check order, so the failure message lists stale fields in the same
    // order as below; an empty list means every compared field matched.
    QStringList names;
    const auto check = [&](const char *name, bool same) {
        if (!same)
            names.append(QString::fromLatin1(name));
    };
    // Each field the window shows needs its own line here, because a field left out is never
    // compared and a missed announcement of it would pass unnoticed.
    check("initialized", shown.initialized == now.initialized);
    check("needsTerms", shown.needsTerms == now.needsTerms);
    check("registered", shown.registered == now.registered);
    check("relayOffline", shown.relayOffline == now.relayOffline);
    check("relayReachable", shown.relayReachable == now.relayReachable);
    check("refreshing", shown.refreshing == now.refreshing);
    check("busy", shown.busy == now.busy);
    check("activating", shown.activating == now.activating);
    check("deviceBlocked", shown.deviceBlocked == now.deviceBlocked);
    check("updateRequired", shown.updateRequired == now.updateRequired);
    check("installingUpdate", shown.installingUpdate == now.installingUpdate);
    check("connected", shown.connected == now.connected);
    check("sharing", shown.sharing == now.sharing);
    check("sharingActive", shown.sharingActive == now.sharingActive);
    check("canShare", shown.canShare == now.canShare);
    check("available", shown.available == now.available);
    check("availableUpdate", shown.availableUpdate == now.availableUpdate);
    check("updateProgress", shown.updateProgress == now.updateProgress);
    check("networkEligibility", shown.networkEligibility == now.networkEligibility);
    check("locations", shown.locations == now.locations);
    check("selectedLocationKey", shown.selectedLocationKey == now.selectedLocationKey);
    check("selectedLocation", shown.selectedLocation == now.selectedLocation);
    check("connectedLocation", shown.connectedLocation == now.connectedLocation);
    check("connectedAt", shown.connectedAt == now.connectedAt);
    check("exitAddress", shown.exitAddress == now.exitAddress);
    check("connectedNetwork", shown.connectedNetwork == now.connectedNetwork);
    check("errorMessage", shown.errorMessage == now.errorMessage);
    return names;
}

// Takes the facts at each announcement, as the home screen does.
struct ShownFacts
{
    // The snapshot is taken with a direct connection, inside the emit itself, so it records the
    // controller exactly as it stood when it announced; a queued slot would run later and could
    // read state written after the announcement.
    explicit ShownFacts(AppController &controller)
    {
        QObject::connect(&controller, &AppController::changed, &context,
                         [this, &controller] { facts = ScreenFacts::of(controller); }, Qt::DirectConnection);
    }

    // The connection is tied to this object, so it ends when ShownFacts is destroyed and the
    // lambda capturing this can no longer run.
    QObject context;
    // Holds default ScreenFacts until the first announcement; if the controller never announces,
    // the test compares its state against these defaults.
    ScreenFacts facts;
};

// Toggles the connection, so it connects from a disconnected start and disconnects when the before
// step left the device connected.
void connectNow(FakeWorld &world)
{
    runTask(world.controller().toggleConnection());
}

// Stores an empty location key with the resume flag on, so start-up brings the connection back and
// the operation starts from a connected state.
void connected(FakeWorld &world)
{
    world.preferences.stored = AppPreferences{QString(), true};
}

void consentOnRecordAtActivation(FakeWorld &world)
{
    // The device starts unregistered and its first registration is refused with a 403 that asks
    // for an invite code, so activation has to go through activateWithInvite.
    world.unregistered();
    world.api.registerStep.failOnce(relayFailure(403, QStringLiteral("An invite code is needed.")));
    world.api.status.consentAccepted = false;
    // The status reports consent as not accepted, while the credentials already hold the required
    // consent version, and a separate status is served once consent has been given.
    world.credentials.provisionedConsentVersion = world.api.status.requiredConsentVersion;
    world.api.statusAfterConsent = CommunityStatus{world.api.status.requiredConsentVersion, true, true, 4};
    // The relay refuses this network, so no sharing start follows the consent.
    world.api.eligibility = refusedNetwork();
}

} // namespace

class AnnouncementTest : public QObject
{
    Q_OBJECT

private slots:
    // Each row pairs a step run before start-up, while the fakes can still be shaped, with an
    // operation run on the started controller.
    void everyShownFieldIsAnnounced_data()
    {
        QTest::addColumn<WorldStep>("before");   // shapes the world before start-up
        QTest::addColumn<WorldStep>("operation");

        // A no-op step, so the first row checks start-up alone and other rows can skip either
        // phase.
        const WorldStep nothing = [](FakeWorld &) {};
        QTest::newRow("start-up of a registered device") << nothing << nothing;
        QTest::newRow("terms accepted")
            << WorldStep([](FakeWorld &world) { world.credentials.termsAccepted = false; })
            << WorldStep([](FakeWorld &world) { runTask(world.controller().acceptTerms()); });
        QTest::newRow("activation with an invite code")
            << WorldStep([](FakeWorld &world) {
                   world.unregistered();
                   world.api.registerStep.failOnce(relayFailure(403, QStringLiteral("An invite code is needed.")));
               })
            << WorldStep([](FakeWorld &world) { runTask(world.controller().activateWithInvite(QStringLiteral("CODE"))); });
        QTest::newRow("installer's consent recorded at activation")
            << WorldStep(consentOnRecordAtActivation)
            << WorldStep([](FakeWorld &world) { runTask(world.controller().activateWithInvite(QStringLiteral("CODE"))); });
        QTest::newRow("device banned")
            << WorldStep([](FakeWorld &world) {
                   world.unregistered();
                   // Registration fails on every attempt with the device_banned code, so
                   // activation even with an empty invite code ends with the device blocked.
                   world.api.registerStep.failAlways(
                       relayFailure(403, QStringLiteral("Device banned"), QStringLiteral("device_banned")));
               })
            << WorldStep([](FakeWorld &world) { runTask(world.controller().activateWithInvite(QString())); });
        // Connect and disconnect run the same toggle and differ only in the before step.
        QTest::newRow("connect") << nothing << WorldStep(connectNow);
        QTest::newRow("disconnect") << WorldStep(connected) << WorldStep(connectNow);
        QTest::newRow("location chosen")
            << nothing << WorldStep([](FakeWorld &world) {
                   runTask(world.controller().selectLocation(locationKey(QStringLiteral("FR"), QStringLiteral("Paris"))));
               });
        QTest::newRow("location switched while connected")
            << WorldStep(connected) << WorldStep([](FakeWorld &world) {
                   runTask(world.controller().selectLocation(locationKey(QStringLiteral("DE"), QStringLiteral("Berlin"))));
               });
        QTest::newRow("sharing stopped") << nothing
                                         << WorldStep([](FakeWorld &world) { runTask(world.controller().stopSharing()); });
        QTest::newRow("sharing stopped while connected")
            << WorldStep(connected) << WorldStep([](FakeWorld &world) { runTask(world.controller().stopSharing()); });
        QTest::newRow("sharing started again") << nothing << WorldStep([](FakeWorld &world) {
            runTask(world.controller().stopSharing());
            runTask(world.controller().startSharing());
        });
        QTest::newRow("periodic refresh finds new exits") << nothing << WorldStep([](FakeWorld &world) {
            // Nothing calls the controller here: the new exit shows up only if advancing the fake
            // clock by kRefreshPeriod sets off the timed refresh.
            world.api.exits.append(exitNode(QStringLiteral("JP"), QStringLiteral("Japan"), QStringLiteral("Tokyo")));
            world.clock.advance(AppController::kRefreshPeriod);
        });
        QTest::newRow("relay goes offline") << nothing << WorldStep([](FakeWorld &world) {
            // Every eligibility check from here on times out, so the next timed refresh finds the
            // relay unreachable.
            world.api.eligibilityStep.failAlways(failure<TimeoutError>(QStringLiteral("No answer")));
            world.clock.advance(AppController::kRefreshPeriod);
        });
        QTest::newRow("relay back after a retry")
            << WorldStep([](FakeWorld &world) {
                   // The one failure is set before start-up, so retryRelay is the call that finds
                   // the relay answering again.
                   world.api.eligibilityStep.failOnce(failure<TimeoutError>(QStringLiteral("No answer")));
               })
            << WorldStep([](FakeWorld &world) { runTask(world.controller().retryRelay()); });
        QTest::newRow("network refused on a new check") << nothing << WorldStep([](FakeWorld &world) {
            world.api.eligibility = refusedNetwork();
            runTask(world.controller().checkNetworkAgain());
        });
        QTest::newRow("window shown again") << nothing << WorldStep([](FakeWorld &world) {
            // Moving the clock by kShowRefreshDebounce first keeps refreshOnShow from landing
            // inside that interval after start-up.
            world.clock.advance(AppController::kShowRefreshDebounce);
            runTask(world.controller().refreshOnShow());
        });
        QTest::newRow("local proxy ends by itself")
            << WorldStep(connected) << WorldStep([](FakeWorld &world) { world.runtime.simulateClientExit(); });
        QTest::newRow("agent ends by itself") << nothing
                                             << WorldStep([](FakeWorld &world) { world.runtime.simulateContributorExit(); });
        QTest::newRow("device forgotten after a 401")
            << WorldStep(connected) << WorldStep([](FakeWorld &world) { world.closeGate(QStringLiteral("token")); });
        QTest::newRow("required update") << WorldStep(connected)
                                         << WorldStep([](FakeWorld &world) { world.closeGate(QStringLiteral("update")); });
        QTest::newRow("update offered on a check") << nothing << WorldStep([](FakeWorld &world) {
            world.updates.offer = sampleUpdate(false);
            runTask(world.controller().checkForUpdateNow());
        });
        QTest::newRow("installation that fails")
            << WorldStep([](FakeWorld &world) {
                   world.updates.offer = sampleUpdate(false);
                   // The installer always fails and installAvailableUpdate passes the AppError on;
                   // it is caught so the row can still compare what was announced.
                   world.updates.installStep.failAlways(failure<PlainError>(QStringLiteral("installer refused")));
               })
            << WorldStep([](FakeWorld &world) {
                   try {
                       runTask(world.controller().installAvailableUpdate());
                   } catch (const AppError &) {
                   }
               });
        QTest::newRow("error dismissed")
            << WorldStep([](FakeWorld &world) {
                   // Starting the local proxy always fails, so connecting leaves an error message
                   // and clearError then has to announce its removal.
                   world.runtime.startClientStep.failAlways(failure<StateError>(QStringLiteral("Port in use.")));
               })
            << WorldStep([](FakeWorld &world) {
                   connectNow(world);
                   world.controller().clearError();
               });
    }

    void everyShownFieldIsAnnounced()
    {
        QFETCH(WorldStep, before);
        QFETCH(WorldStep, operation);
        FakeWorld world;
        // The before step runs ahead of ShownFacts and start(), so it shapes the world start-up
        // sees, and every announcement from start-up onward is captured.
        before(world);
        ShownFacts shown(world.controller());
        world.start();
        operation(world);
        // The runtime's events arrive queued, and what they start runs on.
        drainEvents(20ms);
        // Compares the facts taken at the last announcement with a fresh snapshot; any name left
        // in the list is a field that changed without an announcement after it.
        const QStringList stale = differences(shown.facts, ScreenFacts::of(world.controller()));
        QVERIFY2(stale.isEmpty(), qPrintable(QStringLiteral("not announced: ") + stale.join(QStringLiteral(", "))));
    }
};

QTEST_MAIN(AnnouncementTest)
#include "test_announcements.moc"
