// The OrvexProxy executable as a person meets it: one instance per user, the
// window back from the tray when started again, and an ending that puts the
// user's proxy setting back and exits with code 0.
#include "services/desktop_proxy_switch.h"
#include "support/desktop_session.h"
#include "support/test_files.h"
#include "support/run_task.h"
#include "support/user_folders.h"
#include "tray_host.h"
#include "x11_windows.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

#include <signal.h>

using namespace orvex;
using namespace orvex::test;
using namespace std::chrono_literals;

namespace {

const QString kTitle = QStringLiteral("OrvexProxy VPN");
// A display number no X server on a test machine takes.
const QString kUnservedDisplay = QStringLiteral(":65000");

enum class Ending { Terminate, Interrupt, TrayExit };

// Real pointer input, as a person gives it.
bool click(QPoint where, int button)
{
    return QProcess::execute(QStringLiteral("xdotool"),
                             {QStringLiteral("mousemove"), QString::number(where.x()), QString::number(where.y()),
                              QStringLiteral("click"), QString::number(button)})
           == 0;
}

// The program's icon as the tray host shows it: its window, embedded in another program's.
std::optional<QRect> trayIcon(X11Windows &display, quint32 processId)
{
    for (xcb_window_t window : display.ownedBy(processId)) {
        if (display.topLevelAncestor(window) != window && display.viewable(window))
            return display.geometry(window);
    }
    return std::nullopt;
}

// The largest of the program's own top-level windows other than the main window: its open menu.
std::optional<QRect> openMenu(X11Windows &display, quint32 processId)
{
    std::optional<QRect> menu;
    for (xcb_window_t window : display.ownedBy(processId)) {
        if (display.topLevelAncestor(window) != window || !display.viewable(window) || display.name(window) == kTitle)
            continue;
        const std::optional<QRect> area = display.geometry(window);
        if (area && (!menu || area->height() > menu->height()))
            menu = area;
    }
    return menu;
}

// Right-clicks the program's tray icon and picks the menu's last entry, "Exit".
bool chooseTrayExit(X11Windows &display, quint32 processId)
{
    std::optional<QRect> icon;
    if (!waitUntil([&] { return (icon = trayIcon(display, processId)).has_value(); }, 20s) || !click(icon->center(), 3))
        return false;
    std::optional<QRect> menu;
    if (!waitUntil([&] { return (menu = openMenu(display, processId)).has_value(); }))
        return false;
    return click(QPoint(menu->center().x(), menu->bottom() - 8), 1);
}

} // namespace

class ShellProcessTest : public QObject
{
    Q_OBJECT

private:
    TrayHost m_tray;
    std::unique_ptr<UserFolders> m_user;
    std::unique_ptr<QTemporaryDir> m_home;

    QString folder(const QString &name) const
    {
        const QString path = QDir(m_home->path()).filePath(name);
        QDir().mkpath(path);
        return path;
    }

    // A fresh user: own home, XDG and temporary folders, runtime folder (the
    // instance socket), data folders and registry.
    void newUser()
    {
        m_user.reset();
        m_home = std::make_unique<QTemporaryDir>();
        QVERIFY(m_home->isValid());
        m_user = std::make_unique<UserFolders>(m_home->path());
        qputenv("XDG_RUNTIME_DIR", folder("runtime").toLocal8Bit());
        qputenv("LOCALAPPDATA", folder("local").toLocal8Bit());
        qputenv("APPDATA", folder("roaming").toLocal8Bit());
        qputenv("ORVEXPROXY_REGISTRY_FILE", QDir(m_home->path()).filePath("registry.json").toLocal8Bit());
        // A KDE desktop of the user's own: the program switches its kioslaverc.
        qputenv("XDG_CURRENT_DESKTOP", "KDE");
    }

    QString kioslaverc() const { return QDir(m_user->configFolder()).filePath("kioslaverc"); }
    QString backupFile() const { return DesktopProxySwitch::backupFileIn(folder("local"), QStringLiteral("kde")); }

    // A switch of the user's KDE setting, as the program makes it.
    std::unique_ptr<DesktopProxySwitch> kdeSwitch() const
    {
        return std::make_unique<DesktopProxySwitch>(
            platform::openDesktopProxyStore(platform::DesktopProxySetting::Kde, {m_user->configFolder()}), backupFile(),
            platform::LocalProxyAddresses{QStringLiteral("127.0.0.1"), 1081, 1080});
    }

    std::unique_ptr<QProcess> startShell(
        const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment(),
        QProcess::ProcessChannelMode channels = QProcess::ForwardedErrorChannel)
    {
        auto process = std::make_unique<QProcess>();
        process->setProcessEnvironment(environment);
        process->setProgram(QStringLiteral(ORVEX_SHELL_EXECUTABLE));
        process->setWorkingDirectory(m_home->path());
        process->setProcessChannelMode(channels);
        process->start();
        return process;
    }

    static bool endsWithZero(QProcess &process)
    {
        return process.waitForFinished(20000) && process.exitStatus() == QProcess::NormalExit
               && process.exitCode() == 0;
    }

private slots:
    void initTestCase()
    {
        leaveTheUsersDesktopAlone();
        QVERIFY2(m_tray.start(), "the tray host (trayer) did not come up");
    }

    void secondStartBringsTheHiddenWindowBack()
    {
        newUser();
        X11Windows display;
        QVERIFY(display.connected());
        const std::unique_ptr<QProcess> first = startShell();
        std::optional<xcb_window_t> window;
        QVERIFY(waitUntil([&] { return (window = display.find(kTitle)) && display.viewable(*window); }, 30s));

        display.requestClose(*window);
        QVERIFY(waitUntil([&] { return !display.viewable(*window); }));
        QCOMPARE(first->state(), QProcess::Running);

        const std::unique_ptr<QProcess> second = startShell();
        QVERIFY(endsWithZero(*second));
        QVERIFY(waitUntil([&] { return display.viewable(*window); }));
        QCOMPARE(first->state(), QProcess::Running);

        first->terminate();
        QVERIFY(endsWithZero(*first));
    }

    // A killed instance leaves its socket behind; the next start is not fooled by it.
    void killedInstanceDoesNotBlockTheNextStart()
    {
        newUser();
        X11Windows display;
        const std::unique_ptr<QProcess> killed = startShell();
        QVERIFY(waitUntil([&] { return display.find(kTitle).has_value(); }, 30s));
        killed->kill();
        killed->waitForFinished();
        QVERIFY(waitUntil([&] { return !display.find(kTitle).has_value(); }));

        const std::unique_ptr<QProcess> next = startShell();
        std::optional<xcb_window_t> window;
        QVERIFY(waitUntil([&] { return (window = display.find(kTitle)) && display.viewable(*window); }, 30s));
        next->terminate();
        QVERIFY(endsWithZero(*next));
    }

    // Without its folder the program keeps its files in the working folder and still comes up.
    void startsWithoutLocalAppData_data()
    {
        QTest::addColumn<bool>("empty");
        QTest::newRow("unset") << false;
        QTest::newRow("empty") << true;
    }
    void startsWithoutLocalAppData()
    {
        QFETCH(bool, empty);
        newUser();
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        if (empty)
            environment.insert(QStringLiteral("LOCALAPPDATA"), QString());
        else
            environment.remove(QStringLiteral("LOCALAPPDATA"));
        X11Windows display;
        const std::unique_ptr<QProcess> shell = startShell(environment);
        std::optional<xcb_window_t> window;
        QVERIFY(waitUntil([&] { return (window = display.find(kTitle)) && display.viewable(*window); }, 30s));
        QCOMPARE(shell->state(), QProcess::Running);
        shell->terminate();
        QVERIFY(endsWithZero(*shell));
    }

    // Where no display can be opened the program says so in one line of its
    // own and ends with code 1, not with the toolkit's text and an abort.
    void withoutADisplaySaysSoInOneLine_data()
    {
        QTest::addColumn<QString>("display");
        QTest::addColumn<QString>("waylandDisplay");
        QTest::addColumn<QByteArray>("expected");
        QTest::newRow("none set") << QString() << QString()
                                  << QByteArray("OrvexProxy needs a graphical desktop session: no display is set "
                                                "(DISPLAY and WAYLAND_DISPLAY are empty).\n");
        QTest::newRow("X display nobody serves")
            << kUnservedDisplay << QString()
            << QByteArray("OrvexProxy needs a graphical desktop session: could not open DISPLAY=:65000.\n");
        QTest::newRow("both, neither served")
            << kUnservedDisplay << QStringLiteral("orvex-no-compositor")
            << QByteArray("OrvexProxy needs a graphical desktop session: could not open DISPLAY=:65000 nor "
                          "WAYLAND_DISPLAY=orvex-no-compositor.\n");
    }
    void withoutADisplaySaysSoInOneLine()
    {
        QFETCH(QString, display);
        QFETCH(QString, waylandDisplay);
        QFETCH(QByteArray, expected);
        QVERIFY2(!QFile::exists(QStringLiteral("/tmp/.X65000-lock")), "display :65000 is in use on this machine");
        newUser();
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // What Qt would otherwise choose its platform by: left to its default, as in a plain login.
        for (const char *variable : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "XDG_SESSION_TYPE"})
            environment.remove(QString::fromLatin1(variable));
        if (!display.isEmpty())
            environment.insert(QStringLiteral("DISPLAY"), display);
        if (!waylandDisplay.isEmpty())
            environment.insert(QStringLiteral("WAYLAND_DISPLAY"), waylandDisplay);

        const std::unique_ptr<QProcess> shell = startShell(environment, QProcess::SeparateChannels);
        QVERIFY(shell->waitForFinished(20000));
        QCOMPARE(shell->exitStatus(), QProcess::NormalExit);
        QCOMPARE(shell->exitCode(), 1);
        QCOMPARE(shell->readAllStandardError(), expected);
        QCOMPARE(shell->readAllStandardOutput(), QByteArray());
    }

    // What the toolkit says while it opens the display is held back only
    // until the display is open: a good start still shows it.
    void toolkitMessagesOfAGoodStartStillShow()
    {
        newUser();
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // Qt then reports, among others, loading its platform plugin: while the application object is made.
        environment.insert(QStringLiteral("QT_DEBUG_PLUGINS"), QStringLiteral("1"));
        X11Windows display;
        const std::unique_ptr<QProcess> shell = startShell(environment, QProcess::SeparateChannels);
        std::optional<xcb_window_t> window;
        QVERIFY(waitUntil([&] { return (window = display.find(kTitle)) && display.viewable(*window); }, 30s));
        shell->terminate();
        QVERIFY(endsWithZero(*shell));
        QVERIFY(shell->readAllStandardError().contains("/platforms/libqxcb.so\" loaded library"));
    }

    // The proxy points at the local listener when the program is told to end:
    // it ends with code 0 and the user's own setting is back.
    void endingPutsTheUsersProxyBack_data()
    {
        QTest::addColumn<int>("ending");
        QTest::newRow("SIGTERM") << int(Ending::Terminate);
        QTest::newRow("SIGINT") << int(Ending::Interrupt);
        QTest::newRow("tray menu's Exit") << int(Ending::TrayExit);
    }
    void endingPutsTheUsersProxyBack()
    {
        QFETCH(int, ending);
        // Real pointer input moves the pointer of whatever display this runs on.
        if (Ending(ending) == Ending::TrayExit && qEnvironmentVariable("ORVEXPROXY_TEST_DISPLAY_OWNED") != "1")
            QSKIP("clicks for real: runs only on a display its test run started (CTest's xvfb-run)");
        newUser();
        const QByteArray own = "[Proxy Settings]\nProxyType=1\nhttpProxy=http://corporate.example 3128\n";
        writeBytes(kioslaverc(), own);

        // A switch left by a crashed run: the first thing the program does is undo it.
        runTask(kdeSwitch()->enable());
        QVERIFY(readBytes(kioslaverc()).contains("httpProxy=http://127.0.0.1 1081\n"));
        QVERIFY(QFile::exists(backupFile()));
        X11Windows display;
        const std::unique_ptr<QProcess> shell = startShell();
        // The file comes back first; the restore's last step removes the backup.
        QVERIFY(waitUntil([&] { return readBytes(kioslaverc()) == own && !QFile::exists(backupFile()); }, 30s));

        // Switched while it runs, as a connection does.
        runTask(kdeSwitch()->enable());
        QVERIFY(readBytes(kioslaverc()).contains("httpProxy=http://127.0.0.1 1081\n"));

        // Up and running: the window is there.
        std::optional<xcb_window_t> window;
        QVERIFY(waitUntil([&] { return (window = display.find(kTitle)) && display.viewable(*window); }, 30s));

        switch (Ending(ending)) {
        case Ending::Terminate:
            shell->terminate();
            break;
        case Ending::Interrupt:
            QCOMPARE(::kill(pid_t(shell->processId()), SIGINT), 0);
            break;
        case Ending::TrayExit:
            QVERIFY(chooseTrayExit(display, quint32(shell->processId())));
            break;
        }
        QVERIFY(endsWithZero(*shell));
        // The shell awaits the library's shutdown, which restores the user's values.
        QCOMPARE(readBytes(kioslaverc()), own);
        QVERIFY(!QFile::exists(backupFile()));
    }
};

QTEST_MAIN(ShellProcessTest)
#include "test_shell_process.moc"
