// The proxy switch loses nothing however a run ends: a child process runs the
// switch (and, in a second series, the switch and its undoing) and is killed
// right after each of its registry commands in turn; a fresh controller then
// runs the start-up repair, and every value must be the user's own again.
// The same over GNOME's setting, killed after each call to the settings
// (runs through tests/support/desktop-session, on its own dconf).
#include "platform/desktop_proxy.h"
#include "services/desktop_proxy_switch.h"
#include "services/system_proxy.h"
#include "support/desktop_session.h"
#include "support/internet_settings.h"
#include "support/registry_tool_wrapper.h"
#include "support/run_task.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

using namespace orvex;
using namespace orvex::test;

namespace {

// The order of kNames gives each Values index its meaning. plant and current both depend on it,
// and index 2 is ProxyOverride where switched copies repaired.at(2).
const QStringList kNames{QStringLiteral("ProxyEnable"), QStringLiteral("ProxyServer"), QStringLiteral("ProxyOverride"),
                         QStringLiteral("AutoConfigURL"), QStringLiteral("AutoDetect")};

// "TYPE:data" per managed value, or "" for an absent one.
using Values = QStringList;

} // namespace

class ProxySwitchKillTest : public QObject
{
    Q_OBJECT

private:
    // Each case gets a new directory holding the registry file, the local app-data folder with the
    // backup, and the wrapper.
    std::unique_ptr<QTemporaryDir> m_dir;

    // Lives under the folder runChild passes as LOCALAPPDATA, so the child and the restoring
    // controller share the backup.
    QString backupFile() const { return m_dir->filePath(QStringLiteral("local/OrvexProxy/proxy-backup.json")); }

    // Empty entries are skipped so absent values stay absent. Only the first colon splits, so
    // "REG_SZ:http=corp proxy:8080" gives type REG_SZ and data "http=corp proxy:8080".
    static void plant(const Values &values)
    {
        for (qsizetype i = 0; i < kNames.size(); ++i) {
            if (values.at(i).isEmpty())
                continue;
            const QString type = values.at(i).section(QLatin1Char(':'), 0, 0);
            const QString data = values.at(i).section(QLatin1Char(':'), 1);
            setInternetSetting(kNames.at(i), type, data);
        }
    }

    // Reads back in the same "TYPE:data" form; the expected rows show DWORDs come back in hex,
    // e.g. planted "REG_DWORD:12" reads "REG_DWORD:0xc".
    static Values current()
    {
        Values values;
        const InternetSettings settings;
        for (const QString &name : kNames) {
            const std::optional<RegistryEntry> entry = settings.get(name);
            values.append(entry ? entry->type + QLatin1Char(':') + entry->data : QString());
        }
        return values;
    }

    // killed is true for a crash exit, which is how the wrapper's kill shows; exitCode counts only
    // otherwise.
    struct ChildEnd
    {
        bool killed = false;
        int exitCode = -1;
        QByteArray errors;
    };

    // Runs the child to its end or its kill.
    ChildEnd runChild(const QString &mode, const RegistryToolWrapper &wrapper)
    {
        return runChild(mode, {{QStringLiteral("ORVEX_REGISTRY_PROGRAM"), wrapper.program()}});
    }

    // systemEnvironment carries the ORVEXPROXY_REGISTRY_FILE set in init, so the child edits the
    // same registry file this process reads. The extra variables tell it where to be killed.
    ChildEnd runChild(const QString &mode, const QList<std::pair<QString, QString>> &variables)
    {
        QProcess child;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("LOCALAPPDATA"), m_dir->filePath(QStringLiteral("local")));
        for (const auto &[name, value] : variables)
            environment.insert(name, value);
        child.setProcessEnvironment(environment);
        child.start(QStringLiteral(ORVEX_APP_PARTS_FIXTURE), {mode});
        // Aborts the whole run rather than leave a hung child behind.
        if (!child.waitForFinished(30000))
            qFatal("the switching child did not end");
        return {child.exitStatus() == QProcess::CrashExit, child.exitCode(), child.readAllStandardError()};
    }

private slots:
    // Redirects the registry to a JSON file in the case's directory, for both InternetSettings
    // here and the children.
    void init()
    {
        m_dir = std::make_unique<QTemporaryDir>();
        QVERIFY(m_dir->isValid());
        qputenv("ORVEXPROXY_REGISTRY_FILE", m_dir->filePath(QStringLiteral("registry.json")).toLocal8Bit());
    }

    // Unset before the directory it names is removed.
    void cleanup()
    {
        qunsetenv("ORVEXPROXY_REGISTRY_FILE");
        m_dir.reset();
    }

    void killedAtEveryRegistryCommandLosesNothing_data()
    {
        QTest::addColumn<Values>("initial");
        QTest::addColumn<Values>("repaired");
        // Each state mixes several kinds of values, so that few children cover them all.
        QTest::newRow("nothing set") << Values{"", "", "", "", ""} << Values{"", "", "", "", ""};
        // Legacy and empty exceptions are cleaned, as every start does.
        QTest::newRow("proxy on: blanks and semicolons, legacy exceptions, expandable PAC address, DWORD 0")
            << Values{"REG_DWORD:1", "REG_SZ:http=corp proxy:8080;https=secure:443",
                      "REG_SZ:intranet;;100.100.1.12; <local>;192.168.250.11",
                      "REG_EXPAND_SZ:%USERPROFILE%\\proxy.pac", "REG_DWORD:0"}
            << Values{"REG_DWORD:0x1", "REG_SZ:http=corp proxy:8080;https=secure:443", "REG_SZ:intranet;<local>",
                      "REG_EXPAND_SZ:%USERPROFILE%\\proxy.pac", "REG_DWORD:0x0"};
        QTest::newRow("DWORD 12, an empty string, exceptions without legacy entries")
            << Values{"REG_DWORD:12", "REG_SZ:", "REG_SZ:*.corp.example;<local>", "", "REG_DWORD:1"}
            << Values{"REG_DWORD:0xc", "REG_SZ:", "REG_SZ:*.corp.example;<local>", "", "REG_DWORD:0x1"};
    }

    // For each mode, killAfter rises from firstOwnCommand until a run ends by itself. After each
    // killed run, a fresh controller's restoreStale must delete the backup and leave exactly the
    // repaired values.
    void killedAtEveryRegistryCommandLosesNothing()
    {
        QFETCH(Values, initial);
        QFETCH(Values, repaired);
        // Stands between the child and its registry commands, counting them and killing the caller
        // at the chosen one.
        RegistryToolWrapper wrapper(m_dir->filePath(QStringLiteral("wrapper")));
        // A completed switch: the local proxy's listener, the exceptions as the start cleaned them.
        const Values switched{"REG_DWORD:0x1", "REG_SZ:127.0.0.1:1081", repaired.at(2), "", "REG_DWORD:0x0"};
        // The second series repeats the first one's commands before its own, so
        // it is killed only after those: the earlier points are the first series'.
        int firstOwnCommand = 1;
        for (const QString &mode : {QStringLiteral("enable"), QStringLiteral("enable-disable")}) {
            int killPoints = 0;
            // Has no bound of its own; it ends only at the break, once a run finishes before its
            // kill point.
            for (int killAfter = firstOwnCommand;; ++killAfter) {
                const QString where = QStringLiteral("%1, killed after command %2").arg(mode).arg(killAfter);
                // Both files go each round, so every run starts from the planted initial state and
                // no earlier backup.
                QFile::remove(m_dir->filePath(QStringLiteral("registry.json")));
                QFile::remove(backupFile());
                plant(initial);
                wrapper.reset();
                wrapper.killCallerAfter(killAfter);
                const ChildEnd end = runChild(mode, wrapper);
                // A finished enable leaves the switched values and a backup for a later undo. A
                // finished enable-disable leaves the repaired values and no backup.
                if (!end.killed) {
                    // The run completed before its killAfter-th command: with its own result.
                    QVERIFY2(end.exitCode == 0, qPrintable(where + QStringLiteral(": ") + end.errors));
                    QCOMPARE(current(), mode == QLatin1String("enable") ? switched : repaired);
                    QCOMPARE(QFile::exists(backupFile()), mode == QLatin1String("enable"));
                    // Ensures the series really killed the child at least once, rather than
                    // finishing on its first try.
                    QVERIFY2(killPoints >= 1, qPrintable(mode));
                    // If enable finished with killAfter N, it needed fewer than N commands.
                    // enable-disable repeats those first, so its kills start at N.
                    firstOwnCommand = killAfter;
                    break;
                }
                ++killPoints;

                // Acts as the next application start, reading the backup from the same local
                // folder.
                SystemProxySettings settings;
                settings.localAppDataFolder = m_dir->filePath(QStringLiteral("local"));
                // Change notification is replaced by a coroutine that does nothing.
                settings.notifySettingsChanged = []() -> QCoro::Task<> { co_return; };
                SystemProxyController nextStart(settings);
                runTask(nextStart.restoreStale());
                QVERIFY2(!QFile::exists(backupFile()), qPrintable(where));
                QVERIFY2(current() == repaired, qPrintable(where + QStringLiteral(": ") + current().join(QStringLiteral(" | "))));
            }
        }
    }

    // Empty initial means nothing set. The switched dumps keep the user's own ignore-hosts and
    // append the loopback entries. They also keep the user name, set manual mode, clear the PAC
    // address, and point http and https at 1081 and socks at 1080.
    void gnomeSwitchKilledAtEveryStepLosesNothing_data()
    {
        // dconf's dumps of the user's own values and of a completed switch.
        QTest::addColumn<QString>("initial");
        QTest::addColumn<QString>("switched");
        // Its first line continues the [http] section it is appended to, before the https and
        // socks sections.
        const QString localProxies = QStringLiteral("use-authentication=false\n"
                                                    "\n"
                                                    "[https]\n"
                                                    "host='127.0.0.1'\n"
                                                    "port=1081\n"
                                                    "\n"
                                                    "[socks]\n"
                                                    "host='127.0.0.1'\n"
                                                    "port=1080\n");
        QTest::newRow("nothing set") << QString()
                                     << QStringLiteral("[/]\n"
                                                       "autoconfig-url=''\n"
                                                       "ignore-hosts=['localhost', '127.0.0.0/8', '::1']\n"
                                                       "mode='manual'\n"
                                                       "use-same-proxy=false\n"
                                                       "\n"
                                                       "[http]\n"
                                                       "host='127.0.0.1'\n"
                                                       "port=1081\n")
                                            + localProxies;
        QTest::newRow("own proxy with a password, exceptions and a PAC address")
            << QStringLiteral("[/]\n"
                              "autoconfig-url='http://wpad.corp.test/proxy.pac'\n"
                              "ignore-hosts=['intranet.corp.test']\n"
                              "mode='auto'\n"
                              "\n"
                              "[http]\n"
                              "authentication-user='alice'\n"
                              "host='proxy.corp.test'\n"
                              "port=3128\n"
                              "use-authentication=true\n")
            << QStringLiteral("[/]\n"
                              "autoconfig-url=''\n"
                              "ignore-hosts=['intranet.corp.test', 'localhost', '127.0.0.0/8', '::1']\n"
                              "mode='manual'\n"
                              "use-same-proxy=false\n"
                              "\n"
                              "[http]\n"
                              "authentication-user='alice'\n"
                              "host='127.0.0.1'\n"
                              "port=1081\n")
                   + localProxies;
    }

    // The same scheme over dconf: the path is reset, the initial dump loaded, and the child is
    // told through ORVEX_KILL_AFTER_STORE_CALL after which settings call to die. A fresh switch's
    // restoreStale must then bring back the initial dump.
    void gnomeSwitchKilledAtEveryStepLosesNothing()
    {
        // Stops before anything is written unless the session is private, since the calls change
        // the desktop's real settings.
        QVERIFY2(inPrivateDesktopSession(), "run through tests/support/desktop-session: it would switch your desktop");
        QFETCH(QString, initial);
        QFETCH(QString, switched);
        const QString dconf = QStringLiteral("dconf");
        const QString path = QStringLiteral("/system/proxy/");
        const auto dump = [&] { return runCommand(dconf, {QStringLiteral("dump"), path}).output; };
        // Derived the same way for "gnome" so that it names the file the child writes.
        const QString backupFile = DesktopProxySwitch::backupFileIn(m_dir->filePath(QStringLiteral("local")),
                                                                    QStringLiteral("gnome"));
        // As with the registry: the second series is killed only after the first one's calls.
        int firstOwnCall = 1;
        for (const QString &mode : {QStringLiteral("gnome-enable"), QStringLiteral("gnome-enable-disable")}) {
            int killPoints = 0;
            for (int killAfter = firstOwnCall;; ++killAfter) {
                const QString where = QStringLiteral("%1, killed after call %2").arg(mode).arg(killAfter);
                QCOMPARE(runCommand(dconf, {QStringLiteral("reset"), QStringLiteral("-f"), path}).exitCode, 0);
                // The dump text goes in as standard input to dconf load; nothing is loaded for the
                // empty row.
                if (!initial.isEmpty())
                    QCOMPARE(runCommand(dconf, {QStringLiteral("load"), path}, {}, initial.toUtf8()).exitCode, 0);
                QFile::remove(backupFile);
                const ChildEnd end =
                    runChild(mode, {{QStringLiteral("ORVEX_KILL_AFTER_STORE_CALL"), QString::number(killAfter)}});
                if (!end.killed) {
                    // The run completed before its killAfter-th call: with its own result.
                    const bool enableOnly = mode == QLatin1String("gnome-enable");
                    QVERIFY2(end.exitCode == 0, qPrintable(where + QStringLiteral(": ") + end.errors));
                    QCOMPARE(dump(), enableOnly ? switched : initial);
                    QCOMPARE(QFile::exists(backupFile), enableOnly);
                    QVERIFY2(killPoints >= 1, qPrintable(mode));
                    firstOwnCall = killAfter;
                    break;
                }
                ++killPoints;

                // Built with the same loopback endpoints (1081, 1080) that the switched dumps
                // show.
                DesktopProxySwitch nextStart(platform::openDesktopProxyStore(platform::DesktopProxySetting::Gnome, {}),
                                             backupFile, {QStringLiteral("127.0.0.1"), 1081, 1080});
                runTask(nextStart.restoreStale());
                QVERIFY2(!QFile::exists(backupFile), qPrintable(where));
                const QString after = dump();
                // Compares the whole dump, so any leftover or missing key under the path fails and
                // is printed.
                QVERIFY2(after == initial, qPrintable(where + QStringLiteral(":\n") + after));
            }
        }
    }
};

QTEST_GUILESS_MAIN(ProxySwitchKillTest)
#include "test_proxy_switch_kill.moc"
