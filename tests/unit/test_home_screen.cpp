// The home screen over the controller and its fakes: start and end, the
// ticker and the relay countdown, the window channel, update offers and
// checks, the dialogs, the menu's actions and the onboarding views.
#include "core/errors.h"
#include "screens/home_screen.h"
#include "support/fake_services.h"
#include "support/run_task.h"

#include <QFuture>
#include <QMap>
#include <QPromise>
#include <QSignalSpy>
#include <QtTest>

#include <qcoro/qcorofuture.h>

#include <memory>
#include <utility>
#include <vector>

using namespace orvex;
using namespace orvex::test;
using namespace std::chrono_literals;

// These registrations let a MenuAction and a press on the screen be data columns; each row of
// actionsOfTheViewsDoNothingOnceTheScreenEnded stores one lambda.
Q_DECLARE_METATYPE(orvex::rules::MenuAction)
Q_DECLARE_METATYPE(std::function<void(orvex::HomeScreen &)>)

namespace {

// Assets come from the map only; a missing key throws PlainError, which termsExitAndMissingText
// uses by clearing the map so the terms cannot load.
class MapAssets final : public AssetBundle
{
public:
    QByteArray load(const QString &key) const override
    {
        if (!files.contains(key))
            throw PlainError(QStringLiteral("Unable to load asset: ") + key);
        return files.value(key);
    }
    QMap<QString, QByteArray> files;
};

// The window's frames: each is drawn on the next turn of the event loop, as
// a shown window does, or, while `held`, only when the test draws it.
class TestFrames final : public FrameSource
{
public:
    // Each call starts a fresh promise and waits on its future: unheld, a zero-delay timer
    // finishes it on the next event-loop turn; held, it is queued until draw().
    QCoro::Task<> nextFrameDrawn() override
    {
        // Shared ownership keeps the promise alive in the timer's lambda or in the waiting list
        // after this coroutine is suspended or destroyed.
        auto promise = std::make_shared<QPromise<void>>();
        promise->start();
        const QFuture<void> drawn = promise->future();
        if (held)
            m_waiting.push_back(promise);
        else
            QTimer::singleShot(0, [promise] { promise->finish(); });
        co_await drawn;
    }

    void draw()
    {
        // The list is swapped out before finishing, so a frame asked for while these finish lands
        // in the new list and waits for a later draw().
        for (const auto &promise : std::exchange(m_waiting, {}))
            promise->finish();
    }

    // Counts frames asked for but not yet drawn; only held requests are queued, unheld ones go to
    // the timer.
    int waiting() const { return static_cast<int>(m_waiting.size()); }

    bool onScreen() const override { return m_onScreen; }
    // Only one watcher is kept; a later call replaces it.
    void watchOnScreen(std::function<void()> changed) override { m_onScreenChanged = std::move(changed); }
    // The window goes to the tray (or is minimised) or comes back.
    void setOnScreen(bool onScreen)
    {
        m_onScreen = onScreen;
        // The watcher is told on every call, even when the value did not change, which
        // hiddenWindowHasNoTicker uses to show the window twice in a row.
        if (m_onScreenChanged)
            m_onScreenChanged();
    }

    bool held = false;

private:
    std::vector<std::shared_ptr<QPromise<void>>> m_waiting;
    bool m_onScreen = true;
    std::function<void()> m_onScreenChanged;
};

// A home screen over a FakeWorld, with a browser, a version and an exit that record their use.
struct Screen
{
    // Builds the screen over the world's controller, the library end of the window channel, the
    // world's clock, these frames and assets; the version, browser and exit are lambdas over this
    // object's fields, so a test may change version or browserWorks after construction and the
    // screen still sees it.
    explicit Screen(FakeWorld &world)
        : world(world)
    {
        // Stored with CRLF line ends and a trailing break; termsAcceptance expects the text shown
        // with plain line feeds and the trailing break gone.
        assets.files.insert(QStringLiteral("assets/terms-of-use.txt"),
                            QByteArray("Terms of this test.\r\n\r\nSecond paragraph.\r\n"));
        home = std::make_unique<HomeScreen>(HomeScreenServices{
            world.controller(), channel.library(), world.clock, frames, assets, [this] { return version; },
            [this](const QUrl &url) {
                opened.append(url);
                return browserWorks;
            },
            [this] { ++exitRequests; }, kMessageDuration});
        // Records the text at each change while the message is visible, so messages lists what the
        // user saw in order and a hidden message adds nothing.
        QObject::connect(home->message(), &MessageModel::changed, [this] {
            if (home->message()->isVisible())
                messages.append(home->message()->text());
        });
    }

    // Starts the screen and lets the controller's start-up finish.
    void start()
    {
        // The screen starts before the controller initializes; draining for 1 ms lets work queued
        // during start-up run before the test looks.
        home->start();
        runTask(world.controller().initialize());
        drainEvents(1ms);
    }

    // The argument is only filler: windowCommands expects each method to answer Success with no
    // value whatever is passed.
    QCoro::Task<MethodReply> fromShell(const QString &method)
    {
        return channel.shell().invokeMethod(method, QVariantMap{{QStringLiteral("ignored"), 1}});
    }

    // Four seconds per message; messagesGoAwayByThemselves relies on each message getting its own
    // full time.
    static constexpr std::chrono::milliseconds kMessageDuration{4000};

    FakeWorld &world;
    TestFrames frames;
    MapAssets assets;
    WindowChannel channel{QStringLiteral("io.orvexproxy/window")};
    QString version = QStringLiteral("1.8.6");
    QList<QUrl> opened;
    bool browserWorks = true;
    int exitRequests = 0;
    QStringList messages;
    std::unique_ptr<HomeScreen> home;
};

// Fake steps fail with this SocketError so that a request fails as it would on an unreachable
// network.
std::exception_ptr offline()
{
    return failure<SocketError>(QStringLiteral("Network is unreachable"));
}

} // namespace

class HomeScreenTest : public QObject
{
    Q_OBJECT

private slots:
    void startsAndEndsInOrder()
    {
        FakeWorld world;
        Screen screen(world);
        // The library end has no method handler until start().
        QVERIFY(!screen.channel.library().hasMethodCallHandler());
        QCOMPARE(screen.home->body(), HomeScreen::Checking);

        QSignalSpy bodies(screen.home.get(), &HomeScreen::bodyChanged);
        screen.start();
        QVERIFY(screen.channel.library().hasMethodCallHandler());
        QCOMPARE(screen.home->body(), HomeScreen::Ready);
        // Start-up moves the body from Checking to Ready with exactly one announcement.
        QCOMPARE(bodies.count(), 1);
        const int periodics = world.clock.periodicCount();

        runTask(screen.home->end());
        QVERIFY(!screen.channel.library().hasMethodCallHandler());
        QCOMPARE(world.clock.periodicCount(), periodics - 2);   // the ticker and the controller's refresh
        QCOMPARE(world.log.count("runtime.dispose"), 1);
        QCOMPARE(world.api.closes, 1);
        bool refused = false;
        try {
            // With the handler removed by end(), a shell call throws AppError instead of being
            // answered.
            runTask(screen.fromShell(QStringLiteral("windowShown")));
        } catch (const AppError &) {
            refused = true;
        }
        QVERIFY(refused);
    }

    void relayCountdownRetriesOnTheTwelfthTick()
    {
        FakeWorld world;
        world.api.eligibilityStep.failAlways(offline());
        Screen screen(world);
        screen.start();
        QCOMPARE(screen.home->body(), HomeScreen::RelayOffline);
        const int requestsBefore = world.log.count("api.networkEligibility");

        // The countdown starts at 12 and drops by one per clock second: the first reading and 11
        // ticks give the 12 texts from 12 down to 1, with no eligibility request yet.
        QStringList shown{screen.home->status()->retryStatus()};
        for (int tick = 1; tick <= 11; ++tick) {
            world.clock.advance(1s);
            shown.append(screen.home->status()->retryStatus());
        }
        QStringList expected;
        for (int seconds = 12; seconds >= 1; --seconds)
            expected.append(QStringLiteral("Trying again in %1 seconds").arg(seconds));
        QCOMPARE(shown, expected);
        QCOMPARE(world.log.count("api.networkEligibility"), requestsBefore);

        // The twelfth second sends exactly one request, which fails again and starts the countdown
        // over at 12.
        world.clock.advance(1s);
        QCOMPARE(world.log.count("api.networkEligibility"), requestsBefore + 1);
        QCOMPARE(screen.home->relayRetrySeconds(), 12);
    }

    void countdownHoldsWhileRetryingAndResetsWhenOnline()
    {
        FakeWorld world;
        world.api.eligibilityStep.failAlways(offline());
        Screen screen(world);
        screen.start();
        world.clock.advance(3s);
        // Three seconds into the countdown: 12 − 3 = 9.
        QCOMPARE(screen.home->relayRetrySeconds(), 9);

        world.api.eligibilityStep.hold();
        // A manual retry with the request held: while it runs the countdown rests at 12 and the
        // status reads "Trying again…" instead of a number of seconds.
        screen.home->status()->retryRelay();
        QVERIFY(world.controller().refreshing());
        world.clock.advance(2s);
        QCOMPARE(screen.home->relayRetrySeconds(), 12);
        QCOMPARE(screen.home->status()->retryStatus(), QStringLiteral("Trying again…"));

        // Once the held request succeeds and is let through, the relay is online and a further
        // second leaves the seconds at 12.
        world.api.eligibilityStep.succeed();
        world.api.eligibilityStep.release();
        drainEvents(1ms);
        QVERIFY(!world.controller().relayOffline());
        world.clock.advance(1s);
        QCOMPARE(screen.home->relayRetrySeconds(), 12);
        QCOMPARE(screen.home->body(), HomeScreen::Ready);
    }

    void tickAnnouncesOnlyWhatIsShown_data()
    {
        QTest::addColumn<bool>("resume");
        QTest::addColumn<bool>("relayOffline");
        QTest::addColumn<HomeScreen::Body>("body");
        QTest::addColumn<int>("runningTimeTicks");
        QTest::addColumn<int>("countdownTicks");
        // Columns: the resume wish at start, whether the relay is offline, the expected body, then
        // how often the running time and the countdown tick over 5 s.
        QTest::newRow("connected: the running time") << true << false << HomeScreen::Ready << 5 << 0;
        QTest::newRow("ready, not connected: nothing") << false << false << HomeScreen::Ready << 0 << 0;
        QTest::newRow("relay offline: the countdown") << false << true << HomeScreen::RelayOffline << 0 << 5;
    }

    void tickAnnouncesOnlyWhatIsShown()
    {
        QFETCH(bool, resume);
        QFETCH(bool, relayOffline);
        FakeWorld world;
        // The second field of AppPreferences is the resume wish, read back as resumeConnection in
        // staleMenuEntryDoesNothing; true makes start-up connect.
        world.preferences.stored = AppPreferences{QString(), resume};
        if (relayOffline)
            world.api.eligibilityStep.failAlways(offline());
        Screen screen(world);
        screen.start();
        QTEST(screen.home->body(), "body");

        QSignalSpy readyChanges(screen.home->ready(), &ReadyModel::changed);
        QSignalSpy statusChanges(screen.home->status(), &StatusModel::changed);
        QSignalSpy runningTime(screen.home->ready(), &ReadyModel::ticked);
        QSignalSpy countdown(screen.home->status(), &StatusModel::ticked);
        QSignalSpy bodies(screen.home.get(), &HomeScreen::bodyChanged);
        // Five one-second ticks: the ticker of the view on show emits ticked once a second and
        // emits no changed or bodyChanged, so the layout is not asked to read the models again.
        world.clock.advance(5s);
        QTEST(int(runningTime.count()), "runningTimeTicks");
        QTEST(int(countdown.count()), "countdownTicks");
        QCOMPARE(readyChanges.count(), 0);
        QCOMPARE(statusChanges.count(), 0);
        QCOMPARE(bodies.count(), 0);
        if (resume)
            QCOMPARE(screen.home->ready()->elapsed(), QStringLiteral("00:00:05"));
    }

    // The controller's quiet refresh announces; when it changed nothing the
    // window shows, no view model asks the layout to read again.
    void announcementThatChangesNothingIsNotPassedOn()
    {
        FakeWorld world;
        world.preferences.stored = AppPreferences{QString(), true};
        Screen screen(world);
        screen.start();
        QVERIFY(world.controller().connected());

        QSignalSpy announcements(&world.controller(), &AppController::changed);
        QSignalSpy headerChanges(screen.home->header(), &HeaderModel::changed);
        QSignalSpy readyChanges(screen.home->ready(), &ReadyModel::changed);
        QSignalSpy statusChanges(screen.home->status(), &StatusModel::changed);
        // A refresh that finds nothing new still makes the controller announce, and the view
        // models compare and pass nothing on.
        world.clock.advance(AppController::kRefreshPeriod);   // the controller refreshes once
        QVERIFY(announcements.count() > 0);
        QCOMPARE(headerChanges.count(), 0);
        QCOMPARE(readyChanges.count(), 0);
        QCOMPARE(statusChanges.count(), 0);

        // A real change, disconnecting, does reach the ready view and the header.
        runTask(world.controller().toggleConnection());
        QVERIFY(!world.controller().connected());
        QVERIFY(readyChanges.count() > 0);
        QVERIFY(headerChanges.count() > 0);
    }

    // Hidden in the tray or minimised, the window shows nothing that changes:
    // no ticker runs; back on screen, the running time is current at once.
    void hiddenWindowHasNoTicker()
    {
        FakeWorld world;
        world.preferences.stored = AppPreferences{QString(), true};
        Screen screen(world);
        screen.start();
        QVERIFY(world.controller().connected());
        const int periodics = world.clock.periodicCount();
        world.clock.advance(5s);

        QSignalSpy runningTime(screen.home->ready(), &ReadyModel::ticked);
        screen.frames.setOnScreen(false);
        // Going off screen removes one periodic timer, the ticker, while the controller's refresh
        // keeps running.
        QCOMPARE(world.clock.periodicCount(), periodics - 1);   // the controller's refresh goes on
        world.clock.advance(60s);
        QCOMPARE(runningTime.count(), 0);

        screen.frames.setOnScreen(true);
        // Back on screen one tick comes at once, so the running time reads 5 + 60 = 65 s,
        // 00:01:05, without waiting for the next second.
        QCOMPARE(runningTime.count(), 1);
        QCOMPARE(screen.home->ready()->elapsed(), QStringLiteral("00:01:05"));
        // The ticker's periodic timer is back, so the count matches the one before hiding.
        QCOMPARE(world.clock.periodicCount(), periodics);
        world.clock.advance(1s);
        QCOMPARE(runningTime.count(), 2);
        QCOMPARE(screen.home->ready()->elapsed(), QStringLiteral("00:01:06"));

        // Shown twice in a row (a restore after a show) still means one ticker.
        screen.frames.setOnScreen(true);
        QCOMPARE(world.clock.periodicCount(), periodics);
    }

    // Hidden, the relay countdown stands still and the controller's own
    // refresh checks the relay; back on screen, the countdown goes on from
    // where the user left it and its retry still comes.
    void relayCountdownPausesWhileHidden()
    {
        FakeWorld world;
        world.api.eligibilityStep.failAlways(offline());
        bool retriedWhileHidden = false;
        Screen screen(world);
        screen.start();
        QCOMPARE(screen.home->body(), HomeScreen::RelayOffline);
        world.clock.advance(3s);
        QCOMPARE(screen.home->status()->retryStatus(), QStringLiteral("Trying again in 9 seconds"));

        screen.frames.setOnScreen(false);
        const QMetaObject::Connection watch = QObject::connect(
            screen.home->status(), &StatusModel::changed, [&] { retriedWhileHidden |= world.controller().refreshing(); });
        const int requestsBefore = world.log.count("api.networkEligibility");
        world.clock.advance(60s);
        QObject::disconnect(watch);
        QCOMPARE(world.log.count("api.networkEligibility"), requestsBefore + 4);   // the refresh, every 15 s
        QVERIFY(!retriedWhileHidden);
        // The countdown stood still at 9 for all 60 s.
        QCOMPARE(screen.home->status()->retryStatus(), QStringLiteral("Trying again in 9 seconds"));

        screen.frames.setOnScreen(true);
        QCOMPARE(screen.home->status()->retryStatus(), QStringLiteral("Trying again in 9 seconds"));
        world.clock.advance(8s);
        // Shown again it resumes from 9: eight seconds bring it to 1, and the ninth sends the
        // retry and resets it to 12.
        QCOMPARE(screen.home->status()->retryStatus(), QStringLiteral("Trying again in 1 seconds"));
        const int requestsShown = world.log.count("api.networkEligibility");
        world.clock.advance(1s);
        QCOMPARE(world.log.count("api.networkEligibility"), requestsShown + 1);
        QCOMPARE(screen.home->relayRetrySeconds(), 12);
    }

    // The relay comes back and is lost again while the window is hidden: the
    // countdown the user then sees starts from the beginning.
    void relayLostAgainWhileHiddenCountsDownAfresh()
    {
        FakeWorld world;
        world.api.eligibilityStep.failAlways(offline());
        Screen screen(world);
        screen.start();
        world.clock.advance(3s);
        QCOMPARE(screen.home->status()->retryStatus(), QStringLiteral("Trying again in 9 seconds"));

        screen.frames.setOnScreen(false);
        world.api.eligibilityStep.succeed();
        // Hidden, only the controller's 15 s refresh runs: the first finds the relay, the second
        // loses it again.
        world.clock.advance(15s);   // the quiet refresh finds the relay
        QVERIFY(!world.controller().relayOffline());
        world.api.eligibilityStep.failAlways(offline());
        world.clock.advance(15s);   // and loses it again
        QVERIFY(world.controller().relayOffline());

        screen.frames.setOnScreen(true);
        // Because the relay was online in between, the countdown starts again at 12 instead of the
        // paused 9.
        QCOMPARE(screen.home->status()->retryStatus(), QStringLiteral("Trying again in 12 seconds"));
    }

    void windowCommands_data()
    {
        QTest::addColumn<QString>("method");
        QTest::addColumn<int>("updateChecks");
        QTest::addColumn<bool>("refreshedOnShow");
        // checkForUpdates starts one update check, windowShown makes the controller record a
        // refresh on show, and an unknown method such as resize does neither yet is still answered
        // Success.
        QTest::newRow("checkForUpdates") << "checkForUpdates" << 1 << false;
        QTest::newRow("windowShown") << "windowShown" << 0 << true;
        QTest::newRow("unknown") << "resize" << 0 << false;
    }

    void windowCommands()
    {
        QFETCH(QString, method);
        QFETCH(int, updateChecks);
        QFETCH(bool, refreshedOnShow);
        FakeWorld world;
        Screen screen(world);
        screen.start();
        const int checksBefore = world.log.count("updates.checkForUpdate");

        const MethodReply reply = runTask(screen.fromShell(method));
        // Draining lets work started by the call, such as the update check, run before the counts
        // are taken.
        drainEvents(1ms);
        QCOMPARE(reply.kind, MethodReply::Kind::Success);
        QVERIFY(!reply.value.isValid());
        QCOMPARE(world.log.count("updates.checkForUpdate") - checksBefore, updateChecks);
        QCOMPARE(world.controller().lastShowRefreshAt().has_value(), refreshedOnShow);
    }

    void offerIsPresentedOncePerVersion()
    {
        FakeWorld world;
        world.updates.offer = sampleUpdate(false, QStringLiteral("1.9.0"));
        Screen screen(world);
        screen.start();
        UpdateDialogModel *dialog = screen.home->updateDialog();
        QVERIFY(waitUntil([&] { return dialog->isOpen(); }));
        QCOMPARE(dialog->title(), QStringLiteral("OrvexProxy 1.9.0 is available"));
        QVERIFY(screen.home->updateDialogOpen());

        // Dismissing closes the model at once; updateDialogOpen clears only after queued events
        // run.
        dialog->dismiss();
        QVERIFY(!dialog->isOpen());
        drainEvents(1ms);
        QVERIFY(!screen.home->updateDialogOpen());
        world.clock.advance(15s);   // a refresh announces again with the same offer
        drainEvents(1ms);
        // This version was already presented, so the dialog stays closed.
        QVERIFY(!dialog->isOpen());

        world.updates.offer = sampleUpdate(false, QStringLiteral("2.0.0"));
        runTask(world.controller().checkForUpdateNow());
        QVERIFY(waitUntil([&] { return dialog->isOpen(); }));
        QCOMPARE(dialog->title(), QStringLiteral("OrvexProxy 2.0.0 is available"));
        // A new version opens it again and becomes the last version prompted.
        QCOMPARE(screen.home->lastPromptedUpdateVersion(), QStringLiteral("2.0.0"));
    }

    void offerWaitsForTheWindowsFrame_data()
    {
        QTest::addColumn<bool>("endBeforeTheFrame");
        QTest::newRow("frame drawn") << false;
        QTest::newRow("screen ended before the frame") << true;
    }

    void offerWaitsForTheWindowsFrame()
    {
        QFETCH(bool, endBeforeTheFrame);
        FakeWorld world;
        world.updates.offer = sampleUpdate(false, QStringLiteral("1.9.0"));
        Screen screen(world);
        // Frames are held, so the dialog can open only when the test draws a frame.
        screen.frames.held = true;
        screen.start();
        UpdateDialogModel *dialog = screen.home->updateDialog();
        world.clock.advance(15s);   // further announcements of the same offer wait for the same frame
        drainEvents(5ms);
        QVERIFY(!dialog->isOpen());
        // The screen counts the dialog as open from the moment it waits for the frame, before the
        // model opens, and awaits a single frame despite the repeated announcement.
        QVERIFY(screen.home->updateDialogOpen());
        QCOMPARE(screen.frames.waiting(), 1);

        if (endBeforeTheFrame)
            runTask(screen.home->end());
        screen.frames.draw();
        drainEvents(5ms);
        QCOMPARE(dialog->isOpen(), !endBeforeTheFrame);
        QCOMPARE(screen.home->updateDialogOpen(), !endBeforeTheFrame);
    }

    void requiredOfferOpensNoDialog()
    {
        FakeWorld world;
        world.updates.offer = sampleUpdate(true);
        Screen screen(world);
        screen.start();
        drainEvents(5ms);
        QVERIFY(!screen.home->updateDialog()->isOpen());
        // A required update replaces the body and offers its installation through the status
        // button instead.
        QCOMPARE(screen.home->body(), HomeScreen::UpdateRequired);
        QCOMPARE(screen.home->status()->updateButtonLabel(), QStringLiteral("Download and install"));

        // A manual check opens no dialog for it either.
        runTask(screen.home->checkForUpdatesNow());
        QVERIFY(!screen.home->updateDialog()->isOpen());
    }

    void connectStartsSharingFirst_data()
    {
        QTest::addColumn<bool>("sharingComesUp");
        QTest::newRow("sharing comes up") << true;
        QTest::newRow("sharing does not come up") << false;
    }

    void connectStartsSharingFirst()
    {
        QFETCH(bool, sharingComesUp);
        FakeWorld world;
        Screen screen(world);
        screen.start();
        // Sharing is stopped first so that connecting has to start it.
        runTask(world.controller().stopSharing());
        QVERIFY(!world.controller().sharing());
        world.runtime.contributorComesUp = sharingComesUp;
        world.log.clear();

        runTask(screen.home->toggleConnection());
        // only keeps the named entries in log order, so the comparison checks that the contributor
        // starts before the client and that no client starts when sharing does not come up.
        const QStringList steps = world.log.only({"runtime.startContributor", "runtime.startClient"});
        const QStringList expected = sharingComesUp
            ? QStringList{"runtime.startContributor", "runtime.startClient"}
            : QStringList{"runtime.startContributor"};
        QCOMPARE(steps, expected);
        QCOMPARE(world.controller().connected(), sharingComesUp);

        // Connected, the same action disconnects without touching sharing.
        if (sharingComesUp) {
            world.log.clear();
            runTask(screen.home->toggleConnection());
            QVERIFY(!world.controller().connected());
            QCOMPARE(world.log.count("runtime.startContributor"), 0);
        }
    }

    void connectWaitingForSharingStopsWhenTheScreenEnds()
    {
        FakeWorld world;
        Screen screen(world);
        screen.start();
        runTask(world.controller().stopSharing());
        world.runtime.startContributorStep.hold();
        world.log.clear();

        // The task is not awaited here; it stays suspended in the held contributor start.
        QCoro::Task<> connecting = screen.home->toggleConnection();
        QVERIFY(world.runtime.startContributorStep.calls() > 0);
        // The screen ends while the contributor start is held; after the release the connect task
        // finishes without starting the client.
        runTask(screen.home->end());
        world.runtime.startContributorStep.release();
        runTask(std::move(connecting));
        QCOMPARE(world.log.count("runtime.startClient"), 0);
    }

    // A second end (the installer's ending and a tray "Exit" at once) must not
    // let the process go on while the first one's disposal is still running.
    void aLaterEndAwaitsTheDisposalAlreadyRunning()
    {
        FakeWorld world;
        Screen screen(world);
        screen.start();
        world.runtime.disposeStep.hold();

        // The first end is suspended in the held disposal, which has been called once.
        QCoro::Task<> first = screen.home->end();
        QCOMPARE(world.runtime.disposeStep.calls(), 1);
        int closesWhenTheSecondEnded = -1;
        // The second end runs in a coroutine of its own that records the exit API's close count
        // the moment its end returns.
        QCoro::Task<> second = [](HomeScreen &home, FakeExitApi &api, int &closes) -> QCoro::Task<> {
            co_await home.end();
            closes = api.closes;
        }(*screen.home, world.api, closesWhenTheSecondEnded);
        // It cannot finish while the first disposal is held.
        QVERIFY(!second.isReady());

        world.runtime.disposeStep.release();
        runTask(std::move(second));
        // When the second end returns, close has already run once and disposal was not started a
        // second time.
        QCOMPARE(closesWhenTheSecondEnded, 1);
        QCOMPARE(world.runtime.disposeStep.calls(), 1);
        // The first end is then run to completion as well.
        runTask(std::move(first));
    }

    void actionsOfTheViewsDoNothingOnceTheScreenEnded_data()
    {
        using Press = std::function<void(HomeScreen &)>;
        QTest::addColumn<Press>("press");
        // Each row is one user action; after end() none of them may leave an entry in the world's
        // log.
        QTest::newRow("connect") << Press([](HomeScreen &h) { h.ready()->toggle(); });
        QTest::newRow("location") << Press([](HomeScreen &h) {
            // Picks the value of the last location entry.
            h.ready()->selectLocation(h.ready()->locationEntries().last().toMap().value(QStringLiteral("value")).toString());
        });
        QTest::newRow("check network") << Press([](HomeScreen &h) { h.status()->checkNetwork(); });
        QTest::newRow("retry relay") << Press([](HomeScreen &h) { h.status()->retryRelay(); });
        QTest::newRow("stop sharing from the menu")
            << Press([](HomeScreen &h) { h.header()->select(int(rules::MenuAction::StopSharing)); });
        QTest::newRow("activate") << Press([](HomeScreen &h) { h.activation()->activate(); });
    }

    void actionsOfTheViewsDoNothingOnceTheScreenEnded()
    {
        QFETCH(std::function<void(HomeScreen &)>, press);
        FakeWorld world;
        Screen screen(world);
        screen.start();
        runTask(screen.home->end());
        world.log.clear();
        press(*screen.home);
        drainEvents(1ms);
        QCOMPARE(world.log.entries(), QStringList());
    }

    void endingTheScreenClosesItsDialogs()
    {
        FakeWorld world;
        world.updates.offer = sampleUpdate(false);
        Screen screen(world);
        screen.start();
        QVERIFY(waitUntil([&] { return screen.home->updateDialog()->isOpen(); }));
        runTask(screen.home->end());
        // end() closes the dialog model itself; the open flag follows after events run.
        QVERIFY(!screen.home->updateDialog()->isOpen());
        drainEvents(1ms);
        QVERIFY(!screen.home->updateDialogOpen());
    }

    // A screen destroyed without end() leaves no wait on a dialog behind.
    void destroyingTheScreenEndsTheDialogWaits_data()
    {
        QTest::addColumn<bool>("about");
        QTest::newRow("About") << true;
        QTest::newRow("update dialog") << false;
    }

    void destroyingTheScreenEndsTheDialogWaits()
    {
        QFETCH(bool, about);
        FakeWorld world;
        Screen screen(world);
        screen.start();
        bool waitEnded = false;
        auto waitOnDialog = [&]() -> QCoro::Task<> {
            if (about)
                co_await screen.home->showAbout();
            else
                co_await screen.home->showUpdateDialog(sampleUpdate(false));
            waitEnded = true;
        };
        QCoro::Task<> waiting = waitOnDialog();
        QVERIFY(about ? screen.home->about()->isOpen() : screen.home->updateDialog()->isOpen());
        QVERIFY(!waitEnded);

        // Destroying the screen without end() must still let the coroutine waiting on the open
        // dialog finish.
        screen.home.reset();
        QVERIFY(waitUntil([&] { return waitEnded; }));
    }

    void updateCheckMessages_data()
    {
        QTest::addColumn<bool>("registered");
        QTest::addColumn<bool>("checkFails");
        QTest::addColumn<QStringList>("messages");
        QTest::addColumn<int>("requests");
        // Rows: whether the machine is registered, whether the check fails, the messages seen in
        // order and the number of update requests.
        QTest::newRow("up to date") << true << false
                                    << QStringList{"Checking for updates...", "OrvexProxy is up to date."} << 1;
        QTest::newRow("check fails")
            << true << true
            << QStringList{"Checking for updates...", "Could not check for updates. Please try again later."} << 1;
        QTest::newRow("not registered") << false << false
                                        << QStringList{"Finish setting up OrvexProxy before checking for updates."}
                                        << 0;
    }

    void updateCheckMessages()
    {
        QFETCH(bool, registered);
        QFETCH(bool, checkFails);
        QFETCH(QStringList, messages);
        QFETCH(int, requests);
        FakeWorld world;
        if (!registered) {
            // With registration failing every time, the screen stays unregistered and refuses the
            // check with one message and no request.
            world.unregistered();
            world.api.registerStep.failAlways(offline());
        }
        Screen screen(world);
        screen.start();
        if (checkFails)
            world.updates.checkStep.failAlways(offline());
        const int before = world.log.count("updates.checkForUpdate");

        runTask(screen.home->checkForUpdatesNow());
        QCOMPARE(screen.messages, messages);
        QCOMPARE(world.log.count("updates.checkForUpdate") - before, requests);
        QVERIFY(!screen.home->checkingForUpdates());
    }

    void twoQuickChecksMakeOneRequest()
    {
        FakeWorld world;
        Screen screen(world);
        screen.start();
        const int before = world.log.count("updates.checkForUpdate");
        world.updates.checkStep.hold();

        // The shell's check starts the request, which is held; the manual check that follows
        // returns while it runs and makes no second request.
        runTask(screen.fromShell(QStringLiteral("checkForUpdates")));
        runTask(screen.home->checkForUpdatesNow());
        QVERIFY(screen.home->checkingForUpdates());
        world.updates.checkStep.release();
        QVERIFY(waitUntil([&] { return !screen.home->checkingForUpdates(); }));
        QCOMPARE(world.log.count("updates.checkForUpdate") - before, 1);
        // Both checks share one request and one pair of messages.
        QCOMPARE(screen.messages, (QStringList{"Checking for updates...", "OrvexProxy is up to date."}));
    }

    void manualCheckPresentsAKnownVersionAgain()
    {
        FakeWorld world;
        world.updates.offer = sampleUpdate(false, QStringLiteral("1.9.0"));
        Screen screen(world);
        screen.start();
        UpdateDialogModel *dialog = screen.home->updateDialog();
        QVERIFY(waitUntil([&] { return dialog->isOpen(); }));
        dialog->dismiss();
        drainEvents(1ms);

        // A manual check presents the version again though it was dismissed before, and counts as
        // checking until that dialog is dismissed.
        auto check = screen.home->checkForUpdatesNow();
        QVERIFY(waitUntil([&] { return dialog->isOpen(); }));
        QVERIFY(screen.home->checkingForUpdates());
        dialog->dismiss();
        runTask(std::move(check));
        QVERIFY(!screen.home->checkingForUpdates());
        QVERIFY(!screen.home->updateDialogOpen());
    }

    void updateDialogHoldsDuringInstallation_data()
    {
        QTest::addColumn<bool>("installFails");
        QTest::newRow("installation succeeds") << false;
        QTest::newRow("installation fails") << true;
    }

    void updateDialogHoldsDuringInstallation()
    {
        QFETCH(bool, installFails);
        FakeWorld world;
        world.updates.offer = sampleUpdate(false);
        Screen screen(world);
        screen.start();
        UpdateDialogModel *dialog = screen.home->updateDialog();
        QVERIFY(waitUntil([&] { return dialog->isOpen(); }));
        QVERIFY(dialog->dismissible());
        QVERIFY(dialog->actionsEnabled());
        QCOMPARE(dialog->content(), QStringLiteral("A newer version is ready to install."));

        world.updates.downloadStep.hold();
        // failOnce makes the held download fail when it is released.
        if (installFails)
            world.updates.downloadStep.failOnce(offline());
        dialog->install();
        QVERIFY(dialog->installing());
        QVERIFY(!dialog->dismissible());
        QVERIFY(!dialog->actionsEnabled());
        // While installing, a dismiss and a second install are ignored: the dialog stays open and
        // the download was asked for once.
        dialog->dismiss();
        dialog->install();
        QVERIFY(dialog->isOpen());
        QCOMPARE(world.log.count("updates.downloadAndInstall"), 1);

        world.updates.downloadStep.release();
        // Whether it succeeds or fails, the dialog closes when the installation ends.
        QVERIFY(waitUntil([&] { return !world.controller().installingUpdate(); }));
        drainEvents(1ms);
        QVERIFY(!dialog->isOpen());
        QVERIFY(!screen.home->updateDialogOpen());
    }

    void aboutShowsTheVersionAndMayCheck_data()
    {
        QTest::addColumn<int>("answer");   // 0 dismissed, 1 check, 2 close
        QTest::addColumn<int>("checks");
        QTest::newRow("Check for updates") << 1 << 1;
        QTest::newRow("Close") << 2 << 0;
        QTest::newRow("dismissed") << 0 << 0;
    }

    void aboutShowsTheVersionAndMayCheck()
    {
        QFETCH(int, answer);
        QFETCH(int, checks);
        FakeWorld world;
        Screen screen(world);
        // The version holds markup so the about line must escape it: 1.8.6<b> is shown as
        // 1.8.6&lt;b&gt; inside the bold tags.
        screen.version = QStringLiteral("1.8.6<b>");
        screen.start();
        const int before = world.log.count("updates.checkForUpdate");

        // The about task stays suspended while the dialog is open and finishes after the answer.
        auto about = screen.home->handleMenuSelection(rules::MenuAction::About);
        AboutDialogModel *dialog = screen.home->about();
        QVERIFY(dialog->isOpen());
        QCOMPARE(dialog->versionLine(), QStringLiteral("Version <b>1.8.6&lt;b&gt;</b>"));
        if (answer == 1)
            dialog->checkForUpdates();
        else if (answer == 2)
            dialog->closeDialog();
        else
            dialog->dismiss();
        runTask(std::move(about));
        QVERIFY(!dialog->isOpen());
        QCOMPARE(world.log.count("updates.checkForUpdate") - before, checks);
    }

    void legalDocuments_data()
    {
        QTest::addColumn<rules::MenuAction>("action");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("title");
        // Each legal document opens an https address on some host with its own path.
        QTest::newRow("terms") << rules::MenuAction::Terms << "/terms-of-use/" << "Terms of Use";
        QTest::newRow("privacy") << rules::MenuAction::Privacy << "/privacy-policy/" << "Privacy Policy";
        QTest::newRow("disclaimer") << rules::MenuAction::Disclaimer << "/disclaimer/" << "Disclaimer";
    }

    void legalDocuments()
    {
        QFETCH(rules::MenuAction, action);
        QFETCH(QString, path);
        QFETCH(QString, title);
        FakeWorld world;
        Screen screen(world);
        screen.start();

        runTask(screen.home->handleMenuSelection(action));
        QCOMPARE(screen.opened.size(), 1);
        QCOMPARE(screen.opened.first().scheme(), QStringLiteral("https"));
        QCOMPARE(screen.opened.first().path(), path);
        QVERIFY(!screen.opened.first().host().isEmpty());
        QVERIFY(screen.messages.isEmpty());

        // When the browser reports failure, a message names the document by its title.
        screen.browserWorks = false;
        runTask(screen.home->handleMenuSelection(action));
        QCOMPARE(screen.messages, QStringList{QStringLiteral("Could not open ") + title + QLatin1Char('.')});
    }

    void sharingFromTheMenu()
    {
        FakeWorld world;
        Screen screen(world);
        screen.start();
        QVERIFY(world.controller().sharing());
        runTask(screen.home->handleMenuSelection(rules::MenuAction::StopSharing));
        QVERIFY(!world.controller().sharing());
        runTask(screen.home->handleMenuSelection(rules::MenuAction::StartSharing));
        QVERIFY(world.controller().sharing());
        // Starting sharing also shows in the community status.
        QVERIFY(world.controller().communityStatus().sharingActive);
    }

    // An entry chosen from a menu opened earlier runs only while the rules
    // still list it: "Stop sharing" after a restore connected would end the
    // connection and forget the wish to resume it.
    void staleMenuEntryDoesNothing()
    {
        FakeWorld world;
        world.preferences.stored = AppPreferences{QString(), true};
        Screen screen(world);
        screen.start();
        QVERIFY(world.controller().connected() && world.controller().sharing());
        // After a restore connected, the rules no longer list Stop sharing, so choosing it from
        // the earlier menu leaves connection, sharing and the resume wish alone and stops no
        // client.
        runTask(screen.home->handleMenuSelection(rules::MenuAction::StopSharing));
        drainEvents(1ms);
        QVERIFY(world.controller().connected());
        QVERIFY(world.controller().sharing());
        QVERIFY(world.controller().preferences().resumeConnection);
        QCOMPARE(world.log.count("runtime.stopClient"), 0);
    }

    void messagesGoAwayByThemselves()
    {
        FakeWorld world;
        Screen screen(world);
        screen.browserWorks = false;
        screen.start();
        MessageModel *message = screen.home->message();

        // Both documents fail to open: the first message comes at 0 s, the second at 3 s and
        // replaces its text.
        runTask(screen.home->handleMenuSelection(rules::MenuAction::Terms));
        world.clock.advance(3s);
        runTask(screen.home->handleMenuSelection(rules::MenuAction::Privacy));
        QCOMPARE(message->text(), QStringLiteral("Could not open Privacy Policy."));
        world.clock.advance(2s);   // the first message's time is up, not this one's
        QVERIFY(message->isVisible());
        // At 7 s the second message's own 4 s have passed.
        world.clock.advance(2s);
        QVERIFY(!message->isVisible());
    }

    void termsAcceptance()
    {
        FakeWorld world;
        world.credentials.termsAccepted = false;
        Screen screen(world);
        screen.start();
        QCOMPARE(screen.home->body(), HomeScreen::Terms);
        TermsModel *terms = screen.home->terms();
        // The asset's CRLF text is shown with plain line feeds and without the trailing break.
        QCOMPARE(terms->text(), QStringLiteral("Terms of this test.\n\nSecond paragraph."));
        QVERIFY(!terms->acceptEnabled());
        // Accept does nothing until the box is ticked: no version is stored.
        terms->accept();
        QCOMPARE(world.credentials.acceptedTermsVersion, QString());

        terms->setAccepted(true);
        QVERIFY(terms->acceptEnabled());
        world.credentials.acceptTermsStep.hold();
        terms->accept();
        QVERIFY(terms->submitting());
        QCOMPARE(terms->acceptLabel(), QStringLiteral("Starting…"));
        QVERIFY(!terms->acceptEnabled());
        QVERIFY(!terms->choiceEnabled());
        // While the acceptance is being sent, exit is refused as well.
        terms->exit();
        QCOMPARE(screen.exitRequests, 0);

        world.credentials.acceptTermsStep.release();
        QVERIFY(waitUntil([&] { return screen.home->body() != HomeScreen::Terms; }));
        QVERIFY(!terms->submitting());
        QVERIFY(!terms->accepted());   // the view's state ended with it
    }

    void termsExitAndMissingText()
    {
        FakeWorld world;
        world.credentials.termsAccepted = false;
        Screen screen(world);
        screen.assets.files.clear();
        screen.start();
        // The missing asset leaves the text empty instead of failing the start.
        QVERIFY(screen.home->terms()->text().isEmpty());
        screen.home->terms()->exit();
        // With nothing being sent, exit asks for one exit and no terms version is stored.
        QCOMPARE(screen.exitRequests, 1);
        QVERIFY(world.credentials.acceptedTermsVersion.isEmpty());
    }

    void activationWithInviteCode()
    {
        FakeWorld world;
        world.unregistered();
        // Start-up registration fails once with StateError, leaving the activation view with its
        // error shown.
        world.api.registerStep.failOnce(failure<StateError>(QStringLiteral("No invitation.")));
        Screen screen(world);
        screen.start();
        QCOMPARE(screen.home->body(), HomeScreen::Activation);
        ActivationModel *activation = screen.home->activation();
        QVERIFY(!activation->errorText().isEmpty());
        QVERIFY(activation->errorShown());
        QVERIFY(activation->inputEnabled());

        activation->setInviteCode(QStringLiteral(" ABCD-EFGH "));
        world.api.registerStep.hold();
        activation->activate();
        QVERIFY(activation->activating());
        QCOMPARE(activation->buttonLabel(), QStringLiteral("Activating…"));
        QVERIFY(!activation->inputEnabled());
        activation->activate();
        // Two calls: the failed one at start-up and the one from the first activate; the second
        // press while activating added none.
        QCOMPARE(world.api.registerStep.calls(), 2);
        world.api.registerStep.release();
        QVERIFY(waitUntil([&] { return screen.home->body() == HomeScreen::Ready; }));
        // The invite code is sent without its surrounding spaces and the field is cleared after
        // success.
        QCOMPARE(world.api.registeredInvite, QStringLiteral("ABCD-EFGH"));
        QVERIFY(activation->inviteCode().isEmpty());
    }

    void flagOfTheShownNetwork_data()
    {
        QTest::addColumn<QString>("countryCode");
        QTest::addColumn<QString>("country");
        QTest::addColumn<QString>("source");
        QTest::addColumn<QString>("name");
        QTest::newRow("shipped flag") << "DE" << "Germany" << "qrc:/assets/flags/de.png" << "Flag of Germany";
        // A code without a shipped picture still gets a name but an empty source; no code gives
        // neither.
        QTest::newRow("no picture for the code") << "XQ" << "Nowhere" << "" << "Flag of Nowhere";
        QTest::newRow("no code") << "" << "" << "" << "";
    }

    void flagOfTheShownNetwork()
    {
        QFETCH(QString, countryCode);
        QFETCH(QString, country);
        QFETCH(QString, source);
        QFETCH(QString, name);
        FakeWorld world;
        // The checked network and the machine's own network get the same country, so the expected
        // flag holds whichever of the two the ready view shows.
        for (NetworkEligibility *network : {&world.api.eligibility, &world.api.ownNetwork}) {
            network->countryCode = countryCode;
            network->country = country;
        }
        Screen screen(world);
        screen.start();
        QVERIFY(screen.home->ready()->networkKnown());
        QCOMPARE(screen.home->ready()->flagSource(), source);
        QCOMPARE(screen.home->ready()->flagName(), name);
    }

    void blockedNetworkCheck()
    {
        FakeWorld world;
        world.api.eligibility = refusedNetwork();
        Screen screen(world);
        screen.start();
        QCOMPARE(screen.home->body(), HomeScreen::BlockedNetwork);
        StatusModel *status = screen.home->status();
        // The status view shows the refused network's public address and connection type.
        QCOMPARE(status->publicIp(), QStringLiteral("192.0.2.50"));
        QCOMPARE(status->connectionType(), QStringLiteral("Data center"));
        QVERIFY(status->actionsEnabled());

        world.api.eligibilityStep.hold();
        world.api.eligibility = homeNetwork();
        status->checkNetwork();
        // While the recheck is held the button reads Checking… and the actions are off; the home
        // network it then finds makes the body Ready.
        QCOMPARE(status->checkNetworkLabel(), QStringLiteral("Checking…"));
        QVERIFY(!status->actionsEnabled());
        world.api.eligibilityStep.release();
        QVERIFY(waitUntil([&] { return screen.home->body() == HomeScreen::Ready; }));
    }
};

QTEST_GUILESS_MAIN(HomeScreenTest)
#include "test_home_screen.moc"
