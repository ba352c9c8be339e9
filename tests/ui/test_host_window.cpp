// The shell's window, tray menu, close-to-tray notice, channel handler and
// exit, on a real X display with a real tray host and the registry stand-in.
#include "core/errors.h"
#include "host_window.h"
#include "platform/registry_tool.h"
#include "services/system_proxy.h"
#include "support/internet_settings.h"
#include "support/run_task.h"
#include "support/runtime_settings.h"
#include "tray_host.h"
#include "x11_windows.h"

#include <QAction>
#include <QApplication>
#include <QFuture>
#include <QMenu>
#include <QMouseEvent>
#include <QProcess>
#include <QPromise>
#include <QQuickView>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <qcoro/qcorofuture.h>

#include <atomic>

using namespace orvex;
using namespace orvex::shell;
using namespace orvex::test;
using namespace std::chrono_literals;

namespace {

// The real per-user flag, counting the reads asked for and the reads and
// writes that have finished.
class CountingNoticeFlag final : public platform::StillRunningNoticeFlag
{
public:
    // readsStarted rises before the real read is awaited and readsDone after it answers, so a test
    // can catch a read that has begun but not finished.
    QCoro::Task<std::optional<quint32>> read() override
    {
        ++readsStarted;
        const std::optional<quint32> value = co_await m_real->read();
        ++readsDone;
        co_return value;
    }
    // Counted the same way as read: writesStarted rises before the real write is awaited,
    // writesDone after it finishes.
    QCoro::Task<bool> write(quint32 value) override
    {
        ++writesStarted;
        const bool written = co_await m_real->write(value);
        ++writesDone;
        co_return written;
    }
    int readsStarted = 0;
    int readsDone = 0;
    int writesStarted = 0;
    int writesDone = 0;

private:
    // Each instance makes its own real flag, so a second instance, such as the one noticeFlag()
    // uses, keeps separate counts.
    std::unique_ptr<platform::StillRunningNoticeFlag> m_real = platform::createStillRunningNoticeFlag();
};

// Holds one entry per call of the host's end callback; a list of exactly {0} shows the process was
// ended once, with 0.
struct EndRecord
{
    QList<int> exitCodes;
};

// The library's side of the channel as the test plays it.
struct LibraryEnd
{
    // Each incoming method name is stored with whether the view was visible at that moment, so
    // tests can check both order and visibility. Every call is answered with success.
    explicit LibraryEnd(WindowChannel &channel, QQuickView &view)
    {
        channel.library().setMethodCallHandler([this, &view](QString method, QVariant) -> QCoro::Task<MethodReply> {
            received.append(method);
            visibleWhenReceived.append(view.isVisible());
            co_return MethodReply::success();
        });
    }
    QStringList received;
    QList<bool> visibleWhenReceived;
};

} // namespace

class HostWindowTest : public QObject
{
    Q_OBJECT

private:
    TrayHost m_tray;
    QTemporaryDir m_registryFolder;
    X11Windows m_display;

    // Like the program's, each channel lives on after its window: messages
    // still on their way hold its ends.
    std::vector<std::unique_ptr<WindowChannel>> m_channels;
    // The vector is a member of the test object, so each channel outlives the Shell that used it.
    // The unique_ptr keeps the returned reference valid even when the vector grows.
    WindowChannel &newChannel()
    {
        return *m_channels.emplace_back(std::make_unique<WindowChannel>(QStringLiteral("io.orvexproxy/window")));
    }

    // A window with the library attached, shown and rendered.
    struct Shell
    {
        // Members are built in declaration order, so view and ends exist before host takes them.
        // The limit bounds how long an exit waits for the library's shutdown; exitAwaitsTheLibrary
        // shortens it to 100ms.
        Shell(WindowChannel &channel, platform::StillRunningNoticeFlag &flag, std::chrono::milliseconds limit = 10s)
            : channel(channel)
            , host(view, flag, [this](int code) { ends.exitCodes.append(code); }, limit)
            , library(channel, view)
        {
            // The lambda reads shutdown only when the host calls it, so a test may replace
            // shutdown after construction and its version is the one run.
            host.attachLibrary(channel.shell(), [this]() -> QCoro::Task<> { co_await shutdown(); });
        }
        // Later messages find no one.
        ~Shell() { channel.library().setMethodCallHandler({}); }
        // The channel delivers in order: once a message sent now has arrived,
        // every one sent before it has too.
        void flushToLibrary()
        {
            // This is sent from the shell's end like any other message; seeing it arrive means
            // every message sent earlier has been handled.
            channel.shell().send(QStringLiteral("flush"));
            waitUntil([this] { return library.received.endsWith(QStringLiteral("flush")); });
        }
        QQuickView view;
        EndRecord ends;
        WindowChannel &channel;
        HostWindow host;
        LibraryEnd library;
        std::function<QCoro::Task<>()> shutdown = []() -> QCoro::Task<> { co_return; };

        // Returns waitUntil's result: true once the window is exposed at full opacity, meaning it
        // is shown with a frame.
        bool revealAndRender()
        {
            host.reveal();
            return waitUntil([this] { return view.isExposed() && view.opacity() == 1.0; });
        }
    };

    // Stores the value as the registry tool's "TYPE data", or nothing when empty.
    void storeNoticeValue(const QString &typeAndData)
    {
        // Removing the file first leaves no value from an earlier row, so an empty argument means
        // nothing is stored at all.
        QFile::remove(m_registryFolder.filePath(QStringLiteral("registry.json")));
        if (typeAndData.isEmpty())
            return;
        // "REG_DWORD 1" splits into the type "REG_DWORD" in parts[0] and the data "1" in parts[1].
        const QStringList parts = typeAndData.split(QLatin1Char(' '));
        QProcess tool;
        // The value StillRunningNoticeShown is added under the key, with its type after /t and its
        // data after /d; /f overwrites without asking. A nonzero exit code fails the test.
        tool.start(platform::registryToolProgram(),
                   {"add", "HKCU\\Software\\OrvexProxy", "/v", "StillRunningNoticeShown", "/t", parts[0], "/d",
                    parts[1], "/f"});
        QVERIFY(tool.waitForFinished(10000));
        QCOMPARE(tool.exitCode(), 0);
    }

    // Qt's own window for the tray icon, the one a tray host embeds.
    static QWidget *trayIconWindow()
    {
        // The icon window is found by the object name Qt gives it, among visible top-level
        // widgets. The result is nullptr before any icon exists.
        const QWidgetList widgets = QApplication::topLevelWidgets();
        for (QWidget *widget : widgets) {
            if (widget->objectName() == QLatin1String("QSystemTrayIconSys") && widget->isVisible())
                return widget;
        }
        return nullptr;
    }

    // The process whose window holds the tray icon's: a tray host, once embedded.
    std::optional<quint32> trayIconHolder()
    {
        QWidget *icon = trayIconWindow();
        if (icon == nullptr)
            return std::nullopt;
        // If the icon's top-level ancestor is its own window, it is not embedded anywhere, so no
        // holder is reported.
        const auto own = xcb_window_t(icon->winId());
        const std::optional<xcb_window_t> top = m_display.topLevelAncestor(own);
        if (!top || *top == own)
            return std::nullopt;
        // This is compared with m_tray.processId() to prove the running tray host holds the icon.
        return m_display.processId(*top);
    }

    // Reads the stored value through a separate flag object, leaving the counts of the shell's
    // flag untouched.
    std::optional<quint32> noticeFlag()
    {
        CountingNoticeFlag flag;
        return runTask(flag.read());
    }

private slots:
    void initTestCase()
    {
        // The registry file variable is set before any test reads the flag, and one tray host is
        // started for all the tests.
        QVERIFY(m_registryFolder.isValid());
        QVERIFY(m_display.connected());
        qputenv("ORVEXPROXY_REGISTRY_FILE", m_registryFolder.filePath(QStringLiteral("registry.json")).toLocal8Bit());
        QVERIFY2(m_tray.start(), "the tray host (trayer) did not come up");
    }

    void windowIsFixedSizeAndAppearsWithItsFirstFrame()
    {
        CountingNoticeFlag flag;
        Shell shell(newChannel(), flag);
        QVERIFY(!shell.view.isVisible());
        // Frames may be swapped on the render thread.
        std::atomic<int> frames{0};
        connect(&shell.view, &QQuickWindow::frameSwapped, &shell.view, [&frames] { ++frames; },
                Qt::DirectConnection);
        // This becomes true if the window ever turned visible with nonzero opacity before a frame
        // was swapped. Both visibility and opacity changes are checked, since either one can make
        // the window appear.
        bool seenWithoutFrame = false;
        connect(&shell.view, &QWindow::visibleChanged, &shell.view, [&](bool visible) {
            seenWithoutFrame |= visible && shell.view.opacity() > 0.0 && frames == 0;
        });
        connect(&shell.view, &QWindow::opacityChanged, &shell.view, [&](qreal opacity) {
            seenWithoutFrame |= shell.view.isVisible() && opacity > 0.0 && frames == 0;
        });
        QVERIFY(shell.revealAndRender());
        QVERIFY(!seenWithoutFrame);
        QVERIFY(frames > 0);
        QCOMPARE(shell.view.title(), QStringLiteral("OrvexProxy VPN"));
        QCOMPARE(shell.view.size(), QSize(420, 700));
        // Equal minimum, maximum and current sizes of 420x700 keep the window from being resized.
        QCOMPARE(shell.view.minimumSize(), QSize(420, 700));
        QCOMPARE(shell.view.maximumSize(), QSize(420, 700));
        QCOMPARE(shell.view.position(), QPoint(10, 10));
        QVERIFY(!(shell.view.flags() & Qt::WindowMaximizeButtonHint));
        QVERIFY(shell.host.trayIconAdded());
    }

    void trayMenuFollowsVisibility_data()
    {
        QTest::addColumn<bool>("visible");
        QTest::newRow("shown") << true;
        QTest::newRow("hidden in the tray") << false;
    }
    void trayMenuFollowsVisibility()
    {
        QFETCH(bool, visible);
        CountingNoticeFlag flag;
        Shell shell(newChannel(), flag);
        QVERIFY(shell.revealAndRender());
        if (!visible)
            shell.host.hideToTray();

        // The layout is fixed: Check for Updates at 0, separators at 1 and 4, Show at 2, Hide at
        // 3, Exit at 5. The indices used below rely on it.
        const QList<QAction *> actions = shell.host.trayMenu()->actions();
        QStringList texts;
        for (QAction *action : actions)
            texts.append(action->isSeparator() ? QStringLiteral("|") : action->text());
        QCOMPARE(texts, (QStringList{"Check for Updates", "|", "Show Window", "Hide to Tray", "|", "Exit"}));
        // Show is enabled only while hidden and Hide only while visible.
        QCOMPARE(actions[2]->isEnabled(), !visible);
        QCOMPARE(actions[3]->isEnabled(), visible);
        QVERIFY(actions[0]->isEnabled());
        QVERIFY(actions[5]->isEnabled());

        // The entries do what they say.
        actions[visible ? 3 : 2]->trigger();
        // Triggering Hide on a shown window, or Show on a hidden one, must flip visibility.
        QVERIFY(waitUntil([&] { return shell.view.isVisible() == !visible; }));
    }

    // An empty value, 0, or a value that is not a DWORD all lead to the notice being shown; only a
    // stored DWORD 1 suppresses it.
    void closeHidesAndShowsTheNoticeOncePerUser_data()
    {
        QTest::addColumn<QString>("stored");   // as "TYPE data"; empty: never stored
        QTest::addColumn<bool>("noticeShown");
        QTest::newRow("first close for this user") << "" << true;
        QTest::newRow("already shown") << "REG_DWORD 1" << false;
        QTest::newRow("reset to 0") << "REG_DWORD 0" << true;
        QTest::newRow("unreadable: not a DWORD") << "REG_SZ 1" << true;
    }
    void closeHidesAndShowsTheNoticeOncePerUser()
    {
        QFETCH(QString, stored);
        QFETCH(bool, noticeShown);
        storeNoticeValue(stored);

        CountingNoticeFlag flag;
        Shell shell(newChannel(), flag);
        QSignalSpy balloons(&shell.host, &HostWindow::balloonShown);
        QVERIFY(shell.revealAndRender());

        shell.view.close();
        QVERIFY(!shell.view.isVisible());
        // A close reads the flag once and writes it only when the notice is shown, so both counts
        // are awaited before the balloon is counted.
        QVERIFY(waitUntil([&] { return flag.readsDone == 1 && flag.writesDone == (noticeShown ? 1 : 0); }));
        QCOMPARE(balloons.count(), noticeShown ? 1 : 0);
        if (noticeShown) {
            QCOMPARE(balloons[0][0].toString(), QStringLiteral("OrvexProxy VPN is still running"));
            QCOMPARE(balloons[0][1].toString(), QStringLiteral("Right-click the tray icon to show the window or exit."));
            // The third balloon argument is the icon, and the notice has none.
            QVERIFY(balloons[0][2].value<QImage>().isNull());
        }
        // The stored value is 1 after this first close in every row, including "already shown",
        // where no write happened.
        QCOMPARE(noticeFlag(), std::optional<quint32>(1));

        // Later closes in this run do not even look.
        shell.host.restoreFromTray();
        QVERIFY(waitUntil([&] { return shell.view.isVisible(); }));
        shell.view.close();
        QVERIFY(!shell.view.isVisible());
        // The host remembers within a run that the notice was handled, so a second close starts no
        // new read.
        QCOMPARE(flag.readsStarted, 1);
        QCOMPARE(balloons.count(), noticeShown ? 1 : 0);
    }

    void noticeIsNotShownAgainInALaterRun()
    {
        // The store is cleared only once, before both runs, so the second run finds the 1 written
        // by the first.
        storeNoticeValue(QString());
        for (int run = 0; run < 2; ++run) {
            CountingNoticeFlag flag;
            Shell shell(newChannel(), flag);
            QSignalSpy balloons(&shell.host, &HostWindow::balloonShown);
            QVERIFY(shell.revealAndRender());
            shell.view.close();
            // Each run has a fresh Shell and flag. Run 0 reads and writes; run 1 only reads, finds
            // 1, and shows no balloon.
            QVERIFY(waitUntil([&] { return flag.readsDone == 1 && flag.writesDone == (run == 0 ? 1 : 0); }));
            QCOMPARE(balloons.count(), run == 0 ? 1 : 0);
        }
    }

    // showNotification needs a map, and an empty map still succeeds with a balloon. Any other
    // argument type gives Error, and an unknown method gives NotImplemented.
    void channelReplies_data()
    {
        QTest::addColumn<QString>("method");
        QTest::addColumn<QVariant>("arguments");
        QTest::addColumn<int>("kind");
        QTest::addColumn<bool>("balloon");
        const QVariant map = QVariantMap{{"title", "Connected to Berlin"}, {"body", "Your browsing"}};
        QTest::newRow("map") << "showNotification" << map << int(MethodReply::Kind::Success) << true;
        QTest::newRow("empty map") << "showNotification" << QVariant(QVariantMap{}) << int(MethodReply::Kind::Success)
                                   << true;
        QTest::newRow("text") << "showNotification" << QVariant(QStringLiteral("hello"))
                              << int(MethodReply::Kind::Error) << false;
        QTest::newRow("none") << "showNotification" << QVariant() << int(MethodReply::Kind::Error) << false;
        QTest::newRow("other method") << "hideNotification" << map << int(MethodReply::Kind::NotImplemented) << false;
    }
    void channelReplies()
    {
        QFETCH(QString, method);
        QFETCH(QVariant, arguments);
        QFETCH(int, kind);
        QFETCH(bool, balloon);
        CountingNoticeFlag flag;
        Shell shell(newChannel(), flag);
        QSignalSpy balloons(&shell.host, &HostWindow::balloonShown);

        // The call comes from the library's end, as the library would send it; runTask waits for
        // the reply.
        const MethodReply reply = runTask(shell.channel.library().invokeMethod(method, arguments));
        QCOMPARE(int(reply.kind), kind);
        QCOMPARE(balloons.count(), balloon ? 1 : 0);
        // A success carries no value. An error carries the fixed code "bad-arguments", the message
        // "Expected a map of arguments." and no details.
        if (kind == int(MethodReply::Kind::Success))
            QVERIFY(!reply.value.isValid());
        if (kind == int(MethodReply::Kind::Error)) {
            QCOMPARE(reply.errorCode, QStringLiteral("bad-arguments"));
            QCOMPARE(reply.errorMessage, QStringLiteral("Expected a map of arguments."));
            QVERIFY(!reply.errorDetails.isValid());
        }
    }

    void notificationIconIsKeptUntilReplaced()
    {
        CountingNoticeFlag flag;
        Shell shell(newChannel(), flag);
        QSignalSpy balloons(&shell.host, &HostWindow::balloonShown);
        // Every pixel is opaque red: byte 0 (red) and byte 3 (alpha) of each four-byte pixel are
        // 255, the rest 0.
        QByteArray pixels(64 * 64 * 4, char(0));
        for (int index = 0; index < 64 * 64; ++index)
            pixels[index * 4] = char(255), pixels[index * 4 + 3] = char(255);
        const QVariantMap withIcon{{"title", QString(100, QLatin1Char('x'))},
                                   {"body", "B"},
                                   {"iconWidth", 64},
                                   {"iconHeight", 64},
                                   {"iconRgba", pixels}};
        QCOMPARE(runTask(shell.channel.library().invokeMethod("showNotification", withIcon)).kind,
                 MethodReply::Kind::Success);
        const QVariantMap withoutIcon{{"title", "T"}, {"body", "B"}};
        QCOMPARE(runTask(shell.channel.library().invokeMethod("showNotification", withoutIcon)).kind,
                 MethodReply::Kind::Success);

        QCOMPARE(balloons.count(), 2);
        // The 100-character title arrives cut to 63 characters.
        QCOMPARE(balloons[0][0].toString(), QString(63, QLatin1Char('x')));
        const QImage icon = balloons[0][2].value<QImage>();
        QCOMPARE(icon.size(), QSize(64, 64));
        QCOMPARE(icon.pixelColor(10, 10), QColor(255, 0, 0, 255));
        // The second call had no icon, and its balloon carries a null image rather than the first
        // call's icon.
        QVERIFY(balloons[1][2].value<QImage>().isNull());
    }

    void noTrayMeansSuccessAndNothingShown()
    {
        CountingNoticeFlag flag;
        Shell shell(newChannel(), flag);
        QSignalSpy balloons(&shell.host, &HostWindow::balloonShown);
        QVERIFY(shell.revealAndRender());
        // With the tray host gone, the host must report the icon as not added before the checks
        // below mean anything.
        m_tray.stop();
        QVERIFY(waitUntil([&] { return !shell.host.trayIconAdded(); }));

        const MethodReply reply =
            runTask(shell.channel.library().invokeMethod("showNotification", QVariantMap{{"title", "T"}}));
        QCOMPARE(reply.kind, MethodReply::Kind::Success);
        shell.view.close();   // hides, and with no tray no notice is considered
        QVERIFY(!shell.view.isVisible());
        // Without a tray, closing hides the window without starting any read of the notice flag.
        QCOMPARE(flag.readsStarted, 0);
        QCOMPARE(balloons.count(), 0);

        // The icon comes back, embedded in the new tray host.
        QVERIFY(m_tray.start());
        // The icon must end up inside a window of the newly started tray process, not only be
        // reported as added.
        QVERIFY(waitUntil([&] { return trayIconHolder() == quint32(m_tray.processId()); }));
        QVERIFY(shell.host.trayIconAdded());
    }

    void trayIconIsEmbeddedWithItsTooltip()
    {
        CountingNoticeFlag flag;
        Shell shell(newChannel(), flag);
        QVERIFY(shell.revealAndRender());
        // Embedding is proved through the X window tree and the holder's process id, not only
        // through the host's own report.
        QVERIFY(waitUntil([&] { return trayIconHolder() == quint32(m_tray.processId()); }));
        QCOMPARE(trayIconWindow()->toolTip(), QStringLiteral("OrvexProxy VPN"));
    }

    // The icon comes after the window's first frame; a window hidden to the
    // tray before it had one still gets its icon, and comes back by it.
    void windowPutAwayBeforeItsFirstFrameStillHasItsTrayIcon_data()
    {
        QTest::addColumn<bool>("minimise");
        QTest::newRow("hidden to the tray") << false;
        QTest::newRow("minimised, as a shortcut set to run minimised starts it") << true;
    }
    void windowPutAwayBeforeItsFirstFrameStillHasItsTrayIcon()
    {
        QFETCH(bool, minimise);
        CountingNoticeFlag flag;
        Shell shell(newChannel(), flag);
        // No event is handled in between, so no frame is drawn before it is put away.
        shell.host.reveal();
        // reveal() drew no frame yet, so the icon, which follows the first frame, is not there.
        QVERIFY(!shell.host.trayIconAdded());
        if (minimise)
            shell.view.setWindowStates(Qt::WindowMinimized);
        else
            shell.host.hideToTray();
        // Putting the window away adds the icon at once, even though no frame was ever drawn.
        QVERIFY(shell.host.trayIconAdded());
        QVERIFY(waitUntil([&] { return trayIconHolder() == quint32(m_tray.processId()); }));
        // A minimised window still counts as visible; a window hidden to the tray does not.
        QCOMPARE(shell.view.isVisible(), minimise);

        shell.host.restoreFromTray();
        // Restoring shows the window exposed at full opacity, and the icon stays.
        QVERIFY(waitUntil([&] { return shell.view.isExposed() && shell.view.opacity() == 1.0; }));
        QVERIFY(shell.host.trayIconAdded());
    }

    void trayIconClickRestoresTheWindow_data()
    {
        QTest::addColumn<bool>("doubleClick");
        QTest::newRow("click") << false;
        QTest::newRow("double click") << true;
    }
    void trayIconClickRestoresTheWindow()
    {
        QFETCH(bool, doubleClick);
        CountingNoticeFlag flag;
        Shell shell(newChannel(), flag);
        QVERIFY(shell.revealAndRender());
        shell.host.hideToTray();
        QVERIFY(!shell.view.isVisible());
        // The icon window must exist before it can be clicked.
        QVERIFY(waitUntil([&] { return trayIconWindow() != nullptr; }));

        QWidget *icon = trayIconWindow();
        const QPoint centre = icon->rect().center();
        if (doubleClick) {
            // The second press of a double click alone, so the first cannot do the work.
            QMouseEvent event(QEvent::MouseButtonDblClick, centre, icon->mapToGlobal(centre), Qt::LeftButton,
                              Qt::LeftButton, Qt::NoModifier);
            // sendEvent delivers the event synchronously to the icon widget; no press or release
            // comes before it.
            QApplication::sendEvent(icon, &event);
        } else {
            QTest::mouseClick(icon, Qt::LeftButton, Qt::NoModifier, centre);
        }
        QVERIFY(waitUntil([&] { return shell.view.isVisible(); }));
    }

    void checkForUpdatesRestoresThenAsks()
    {
        CountingNoticeFlag flag;
        Shell shell(newChannel(), flag);
        QVERIFY(shell.revealAndRender());
        shell.host.hideToTray();
        QVERIFY(waitUntil([&] { return shell.library.received.contains("windowShown"); }));
        shell.library.received.clear();
        shell.library.visibleWhenReceived.clear();

        // Entry 0 is "Check for Updates".
        shell.host.trayMenu()->actions()[0]->trigger();
        QVERIFY(waitUntil([&] { return shell.library.received.contains("checkForUpdates"); }));
        QVERIFY(shell.view.isVisible());
        // The index pairs the checkForUpdates message with the visibility recorded when it
        // arrived, which must be true: the window is restored before the library is asked.
        const qsizetype index = shell.library.received.indexOf("checkForUpdates");
        QVERIFY(shell.library.visibleWhenReceived[index]);
    }

    void windowShownOnShowAndOnRestoreFromMinimised()
    {
        CountingNoticeFlag flag;
        Shell shell(newChannel(), flag);
        QVERIFY(shell.revealAndRender());
        // The first reveal sends windowShown exactly once.
        QVERIFY(waitUntil([&] { return shell.library.received.count("windowShown") == 1; }));

        shell.host.hideToTray();
        shell.host.restoreFromTray();
        QVERIFY(waitUntil([&] { return shell.library.received.count("windowShown") == 2; }));

        shell.view.showMinimized();
        shell.flushToLibrary();
        // Minimising sends no windowShown; the flush proves none was still on its way.
        QCOMPARE(shell.library.received.count("windowShown"), 2);
        // The restored state comes back from the X server.
        shell.view.showNormal();
        QVERIFY(waitUntil([&] { return shell.library.received.count("windowShown") == 3; }));
        shell.flushToLibrary();
        // A single restore sends exactly one windowShown, with none trailing behind it.
        QCOMPARE(shell.library.received.count("windowShown"), 3);
    }

    // A second start while this one starts up: the window comes up in front
    // (active) with its UI, not before it.
    void showRequestBeforeTheUiWaitsForIt()
    {
        CountingNoticeFlag flag;
        Shell shell(newChannel(), flag);
        shell.host.restoreFromTray();
        // A restore request before the first reveal does not show the window by itself.
        QVERIFY(!shell.view.isVisible());
        QVERIFY(shell.revealAndRender());
        QVERIFY(waitUntil([&] { return shell.view.isActive(); }));
    }

    // Without that request the window is shown but not made active: the check
    // above sees the request's effect, not the show's.
    void revealAloneDoesNotActivate()
    {
        CountingNoticeFlag flag;
        Shell shell(newChannel(), flag);
        QVERIFY(shell.revealAndRender());
        // The flush lets earlier messages and events be handled before activation is checked.
        shell.flushToLibrary();
        QVERIFY(!shell.view.isActive());
    }

    // An exit during start-up (before the UI is there) keeps the window from ever showing.
    void revealAfterTheExitBeganShowsNothing()
    {
        CountingNoticeFlag flag;
        Shell shell(newChannel(), flag);
        // Exiting before reveal() means the later reveal shows nothing, both at once and after the
        // exit completes.
        shell.host.exitForGood();
        shell.host.reveal();
        QVERIFY(!shell.view.isVisible());
        QVERIFY(waitUntil([&] { return !shell.ends.exitCodes.isEmpty(); }));
        QVERIFY(!shell.view.isVisible());
    }

    // "Exit" while the notice flag is read: no balloon, so no flag recorded.
    void exitDuringTheNoticeReadRecordsNothing()
    {
        storeNoticeValue(QString());
        CountingNoticeFlag flag;
        Shell shell(newChannel(), flag);
        QSignalSpy balloons(&shell.host, &HostWindow::balloonShown);
        QVERIFY(shell.revealAndRender());
        shell.view.close();
        // close() has begun the flag read but it has not finished, so "Exit" lands in the middle
        // of it.
        QCOMPARE(flag.readsStarted, 1);
        QCOMPARE(flag.readsDone, 0);
        shell.host.exitForGood();
        // The read is allowed to finish, yet no write follows and no balloon is shown.
        QVERIFY(waitUntil([&] { return flag.readsDone == 1 && !shell.ends.exitCodes.isEmpty(); }));
        QCOMPARE(flag.writesStarted, 0);
        QCOMPARE(balloons.count(), 0);
        // Nothing was stored, since storeNoticeValue removed the file and the exit wrote nothing.
        QCOMPARE(noticeFlag(), std::nullopt);
    }

    void exitAwaitsTheLibrary_data()
    {
        QTest::addColumn<bool>("libraryFinishes");
        QTest::newRow("library finishes") << true;
        QTest::newRow("library hangs: the limit ends it") << false;
    }
    void exitAwaitsTheLibrary()
    {
        QFETCH(bool, libraryFinishes);
        CountingNoticeFlag flag;
        // In the hang case the 100ms limit, not the shutdown, ends the process.
        Shell shell(newChannel(), flag, libraryFinishes ? 10s : 100ms);
        // The promise is started but not finished, so co_await on its future suspends the shutdown
        // until finish() is called.
        QPromise<void> release;
        QFuture<void> released = release.future();
        release.start();
        bool shutdownStarted = false;
        bool shutdownFinished = false;
        shell.shutdown = [&]() -> QCoro::Task<> {
            shutdownStarted = true;
            co_await released;
            shutdownFinished = true;
        };
        QVERIFY(shell.revealAndRender());

        shell.host.trayMenu()->actions()[5]->trigger();   // "Exit"
        // Triggering Exit starts the shutdown before trigger() returns, and the window and tray
        // icon are gone at once.
        QVERIFY(shutdownStarted);
        QVERIFY(!shell.view.isVisible());
        QVERIFY(!shell.host.trayIconAdded());
        shell.view.close();   // a close while exiting is no hide-to-tray notice
        // A second exit request during the exit must not add a second exit code; the final {0}
        // checks this.
        shell.host.exitForGood();
        QCOMPARE(flag.readsStarted, 0);

        if (libraryFinishes) {
            // The library is awaited: no exit code exists until the shutdown is released.
            QVERIFY(shell.ends.exitCodes.isEmpty());
            release.finish();
        }
        QVERIFY(waitUntil([&] { return !shell.ends.exitCodes.isEmpty(); }));
        QVERIFY(shell.host.ended());
        // Only a finished shutdown lets the executable destroy the library.
        QCOMPARE(shell.host.libraryShutDown(), libraryFinishes);
        if (!libraryFinishes)
            release.finish();
        // A library that finishes after the limit does not end the process twice.
        QVERIFY(waitUntil([&] { return shutdownFinished; }));
        QCOMPARE(shell.ends.exitCodes, QList<int>{0});
    }

    // However the end comes (the tray's Exit, or the session ending, whose
    // handler returns only once the process was told to end) and however the
    // library's shutdown ends, the process ends with 0 after the shutdown put
    // the user's proxy back. Only the shutdown's end may end it here: the
    // limit lies far beyond the test.
    void theEndComesAfterTheProxyIsBack_data()
    {
        QTest::addColumn<bool>("sessionEnd");
        QTest::addColumn<bool>("shutdownThrows");
        QTest::newRow("Exit") << false << false;
        QTest::newRow("Exit, the shutdown throws") << false << true;
        QTest::newRow("session end") << true << false;
        QTest::newRow("session end, the shutdown throws") << true << true;
    }
    void theEndComesAfterTheProxyIsBack()
    {
        QFETCH(bool, sessionEnd);
        QFETCH(bool, shutdownThrows);
        QTemporaryDir local;
        setInternetSetting(QStringLiteral("ProxyServer"), QStringLiteral("REG_SZ"), QStringLiteral("corp-proxy:8080"));
        SystemProxyController proxy(testProxySettings(local.path(), 1081));
        runTask(proxy.enable());
        QCOMPARE(internetSetting(QStringLiteral("ProxyServer")), QStringLiteral("REG_SZ    127.0.0.1:1081"));

        CountingNoticeFlag flag;
        // With a one-hour limit, only the shutdown's end can end the process within the test.
        Shell shell(newChannel(), flag, 1h);
        // The proxy is disabled before the throw, so the user's setting comes back even when the
        // shutdown fails, and the exit code is still 0.
        shell.shutdown = [&proxy, shutdownThrows]() -> QCoro::Task<> {
            co_await proxy.disable();
            if (shutdownThrows)
                throw StateError(QStringLiteral("The relay client did not close."));
        };
        if (sessionEnd)
            shell.host.endWithTheSession();
        else
            shell.host.exitForGood();
        // After a session end the code is already there when endWithTheSession returns, so only
        // Exit needs waiting.
        if (!sessionEnd)
            QVERIFY(waitUntil([&] { return !shell.ends.exitCodes.isEmpty(); }));
        QCOMPARE(shell.ends.exitCodes, QList<int>{0});
        QCOMPARE(internetSetting(QStringLiteral("ProxyServer")), QStringLiteral("REG_SZ    corp-proxy:8080"));
    }
};

QTEST_MAIN(HostWindowTest)
#include "test_host_window.moc"
