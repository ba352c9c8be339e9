// The shell's window, tray menu, close-to-tray notice, channel handler and
// exit, on a real X display with a real tray host and the registry stand-in.
#include "host_window.h"
#include "support/run_task.h"
#include "tray_host.h"

#include <QAction>
#include <QFuture>
#include <QMenu>
#include <QPromise>
#include <QQuickView>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <qcoro/qcorofuture.h>

using namespace orvex;
using namespace orvex::shell;
using namespace orvex::test;
using namespace std::chrono_literals;

namespace {

// The real per-user flag, counting the reads and writes that have finished.
class CountingNoticeFlag final : public platform::StillRunningNoticeFlag
{
public:
    QCoro::Task<std::optional<quint32>> read() override
    {
        const std::optional<quint32> value = co_await m_real->read();
        ++readsDone;
        co_return value;
    }
    QCoro::Task<bool> write(quint32 value) override
    {
        const bool written = co_await m_real->write(value);
        ++writesDone;
        co_return written;
    }
    int readsDone = 0;
    int writesDone = 0;

private:
    std::unique_ptr<platform::StillRunningNoticeFlag> m_real = platform::createStillRunningNoticeFlag();
};

struct EndRecord
{
    QList<int> exitCodes;
};

// The library's side of the channel as the test plays it.
struct LibraryEnd
{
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

    // A window with the library attached, shown and rendered.
    struct Shell
    {
        explicit Shell(platform::StillRunningNoticeFlag &flag, std::chrono::milliseconds limit = 10s)
            : host(view, flag, [this](int code) { ends.exitCodes.append(code); }, limit)
            , library(channel, view)
        {
            host.attachLibrary(channel.shell(), [this]() -> QCoro::Task<> { co_await shutdown(); });
        }
        // Messages still on their way hold the channel's ends: let them arrive first.
        ~Shell() { drainEvents(10ms); }
        QQuickView view;
        EndRecord ends;
        WindowChannel channel{QStringLiteral("io.orvexproxy/window")};
        HostWindow host;
        LibraryEnd library;
        std::function<QCoro::Task<>()> shutdown = []() -> QCoro::Task<> { co_return; };

        bool revealAndRender()
        {
            host.reveal();
            return waitUntil([this] { return view.isExposed() && view.opacity() == 1.0; });
        }
    };

    void setNoticeFlag(std::optional<quint32> value)
    {
        QFile::remove(m_registryFolder.filePath(QStringLiteral("registry.json")));
        if (value) {
            CountingNoticeFlag flag;
            QVERIFY(runTask(flag.write(*value)));
        }
    }

    std::optional<quint32> noticeFlag()
    {
        CountingNoticeFlag flag;
        return runTask(flag.read());
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_registryFolder.isValid());
        qputenv("ORVEXPROXY_REGISTRY_FILE", m_registryFolder.filePath(QStringLiteral("registry.json")).toLocal8Bit());
        QVERIFY2(m_tray.start(), "the tray host (trayer) did not come up");
    }

    void windowIsFixedSizeAndAppearsWithItsFirstFrame()
    {
        CountingNoticeFlag flag;
        Shell shell(flag);
        QVERIFY(!shell.view.isVisible());
        QVERIFY(shell.revealAndRender());
        QCOMPARE(shell.view.title(), QStringLiteral("OrvexProxy VPN"));
        QCOMPARE(shell.view.size(), QSize(420, 700));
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
        Shell shell(flag);
        QVERIFY(shell.revealAndRender());
        if (!visible)
            shell.host.hideToTray();

        const QList<QAction *> actions = shell.host.trayMenu()->actions();
        QStringList texts;
        for (QAction *action : actions)
            texts.append(action->isSeparator() ? QStringLiteral("|") : action->text());
        QCOMPARE(texts, (QStringList{"Check for Updates", "|", "Show Window", "Hide to Tray", "|", "Exit"}));
        QCOMPARE(actions[2]->isEnabled(), !visible);
        QCOMPARE(actions[3]->isEnabled(), visible);
        QVERIFY(actions[0]->isEnabled());
        QVERIFY(actions[5]->isEnabled());

        // The entries do what they say.
        actions[visible ? 3 : 2]->trigger();
        QVERIFY(waitUntil([&] { return shell.view.isVisible() == !visible; }));
    }

    void closeHidesAndShowsTheNoticeOncePerUser_data()
    {
        QTest::addColumn<int>("storedFlag");   // -1: never stored
        QTest::addColumn<bool>("noticeShown");
        QTest::newRow("first close for this user") << -1 << true;
        QTest::newRow("already shown") << 1 << false;
        QTest::newRow("reset to 0") << 0 << true;
    }
    void closeHidesAndShowsTheNoticeOncePerUser()
    {
        QFETCH(int, storedFlag);
        QFETCH(bool, noticeShown);
        setNoticeFlag(storedFlag < 0 ? std::nullopt : std::optional<quint32>(quint32(storedFlag)));

        CountingNoticeFlag flag;
        Shell shell(flag);
        QSignalSpy balloons(&shell.host, &HostWindow::balloonShown);
        QVERIFY(shell.revealAndRender());

        shell.view.close();
        QVERIFY(!shell.view.isVisible());
        QVERIFY(waitUntil([&] { return flag.readsDone == 1 && flag.writesDone == (noticeShown ? 1 : 0); }));
        QCOMPARE(balloons.count(), noticeShown ? 1 : 0);
        if (noticeShown) {
            QCOMPARE(balloons[0][0].toString(), QStringLiteral("OrvexProxy VPN is still running"));
            QCOMPARE(balloons[0][1].toString(), QStringLiteral("Right-click the tray icon to show the window or exit."));
            QVERIFY(balloons[0][2].value<QImage>().isNull());
        }
        QCOMPARE(noticeFlag(), std::optional<quint32>(1));

        // Later closes in this run do not even look.
        shell.host.restoreFromTray();
        QVERIFY(waitUntil([&] { return shell.view.isVisible(); }));
        shell.view.close();
        QVERIFY(!shell.view.isVisible());
        drainEvents(50ms);
        QCOMPARE(flag.readsDone, 1);
        QCOMPARE(balloons.count(), noticeShown ? 1 : 0);
    }

    void noticeIsNotShownAgainInALaterRun()
    {
        setNoticeFlag(std::nullopt);
        for (int run = 0; run < 2; ++run) {
            CountingNoticeFlag flag;
            Shell shell(flag);
            QSignalSpy balloons(&shell.host, &HostWindow::balloonShown);
            QVERIFY(shell.revealAndRender());
            shell.view.close();
            QVERIFY(waitUntil([&] { return flag.readsDone == 1 && flag.writesDone == (run == 0 ? 1 : 0); }));
            QCOMPARE(balloons.count(), run == 0 ? 1 : 0);
        }
    }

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
        Shell shell(flag);
        QSignalSpy balloons(&shell.host, &HostWindow::balloonShown);

        const MethodReply reply = runTask(shell.channel.library().invokeMethod(method, arguments));
        QCOMPARE(int(reply.kind), kind);
        QCOMPARE(balloons.count(), balloon ? 1 : 0);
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
        Shell shell(flag);
        QSignalSpy balloons(&shell.host, &HostWindow::balloonShown);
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
        QCOMPARE(balloons[0][0].toString(), QString(63, QLatin1Char('x')));
        const QImage icon = balloons[0][2].value<QImage>();
        QCOMPARE(icon.size(), QSize(64, 64));
        QCOMPARE(icon.pixelColor(10, 10), QColor(255, 0, 0, 255));
        QVERIFY(balloons[1][2].value<QImage>().isNull());
    }

    void noTrayMeansSuccessAndNothingShown()
    {
        CountingNoticeFlag flag;
        Shell shell(flag);
        QSignalSpy balloons(&shell.host, &HostWindow::balloonShown);
        QVERIFY(shell.revealAndRender());
        m_tray.stop();
        QVERIFY(waitUntil([&] { return !shell.host.trayIconAdded(); }));

        const MethodReply reply =
            runTask(shell.channel.library().invokeMethod("showNotification", QVariantMap{{"title", "T"}}));
        QCOMPARE(reply.kind, MethodReply::Kind::Success);
        shell.view.close();   // hides, and with no tray no notice is considered
        QVERIFY(!shell.view.isVisible());
        drainEvents(50ms);
        QCOMPARE(flag.readsDone, 0);
        QCOMPARE(balloons.count(), 0);

        // The icon comes back with the tray host.
        QVERIFY(m_tray.start());
        QVERIFY(waitUntil([&] { return shell.host.trayIconAdded(); }));
    }

    void checkForUpdatesRestoresThenAsks()
    {
        CountingNoticeFlag flag;
        Shell shell(flag);
        QVERIFY(shell.revealAndRender());
        shell.host.hideToTray();
        QVERIFY(waitUntil([&] { return shell.library.received.contains("windowShown"); }));
        shell.library.received.clear();
        shell.library.visibleWhenReceived.clear();

        shell.host.trayMenu()->actions()[0]->trigger();
        QVERIFY(waitUntil([&] { return shell.library.received.contains("checkForUpdates"); }));
        QVERIFY(shell.view.isVisible());
        const qsizetype index = shell.library.received.indexOf("checkForUpdates");
        QVERIFY(shell.library.visibleWhenReceived[index]);
    }

    void windowShownOnShowAndOnRestoreFromMinimised()
    {
        CountingNoticeFlag flag;
        Shell shell(flag);
        QVERIFY(shell.revealAndRender());
        QVERIFY(waitUntil([&] { return shell.library.received.count("windowShown") == 1; }));

        shell.host.hideToTray();
        shell.host.restoreFromTray();
        QVERIFY(waitUntil([&] { return shell.library.received.count("windowShown") == 2; }));

        shell.view.showMinimized();
        drainEvents(20ms);
        QCOMPARE(shell.library.received.count("windowShown"), 2);
        shell.view.showNormal();
        QVERIFY(waitUntil([&] { return shell.library.received.count("windowShown") == 3; }));
        drainEvents(50ms);
        QCOMPARE(shell.library.received.count("windowShown"), 3);
    }

    void showRequestBeforeTheUiWaitsForIt()
    {
        CountingNoticeFlag flag;
        Shell shell(flag);
        shell.host.restoreFromTray();   // a second start while this one starts up
        drainEvents(20ms);
        QVERIFY(!shell.view.isVisible());
        QVERIFY(shell.revealAndRender());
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
        Shell shell(flag, libraryFinishes ? 10s : 100ms);
        QPromise<void> release;
        QFuture<void> released = release.future();
        release.start();
        bool shutdownStarted = false;
        shell.shutdown = [&]() -> QCoro::Task<> {
            shutdownStarted = true;
            co_await released;
        };
        QVERIFY(shell.revealAndRender());

        shell.host.trayMenu()->actions()[5]->trigger();   // "Exit"
        QVERIFY(shutdownStarted);
        QVERIFY(!shell.view.isVisible());
        QVERIFY(!shell.host.trayIconAdded());
        shell.view.close();   // a close while exiting is no hide-to-tray notice
        shell.host.exitForGood();
        drainEvents(20ms);
        QCOMPARE(flag.readsDone, 0);

        if (libraryFinishes) {
            QVERIFY(shell.ends.exitCodes.isEmpty());
            release.finish();
        }
        QVERIFY(waitUntil([&] { return !shell.ends.exitCodes.isEmpty(); }));
        // Only a finished shutdown lets the executable destroy the library.
        QCOMPARE(shell.host.libraryShutDown(), libraryFinishes);
        if (!libraryFinishes)
            release.finish();
        drainEvents(150ms);
        QCOMPARE(shell.ends.exitCodes, QList<int>{0});
    }
};

QTEST_MAIN(HostWindowTest)
#include "test_host_window.moc"
