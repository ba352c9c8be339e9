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

const QStringList kNames{QStringLiteral("ProxyEnable"), QStringLiteral("ProxyServer"), QStringLiteral("ProxyOverride"),
                         QStringLiteral("AutoConfigURL"), QStringLiteral("AutoDetect")};

// "TYPE:data" per managed value, or "" for an absent one.
using Values = QStringList;

} // namespace

class ProxySwitchKillTest : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<QTemporaryDir> m_dir;
    int m_states = 0;
    int m_killPoints = 0;
    int m_losses = 0;

    QString backupFile() const { return m_dir->filePath(QStringLiteral("local/OrvexProxy/proxy-backup.json")); }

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

    static Values current()
    {
        Values values;
        for (const QString &name : kNames) {
            const QString shown = internetSetting(name);
            const qsizetype gap = shown.indexOf(QStringLiteral("    "));
            values.append(gap < 0 ? shown : shown.left(gap) + QLatin1Char(':') + shown.mid(gap + 4));
        }
        return values;
    }

    // Runs the child to its end or its kill; answers whether it was killed.
    bool runChild(const QString &mode, const RegistryToolWrapper &wrapper)
    {
        return runChild(mode, {{QStringLiteral("ORVEX_REGISTRY_PROGRAM"), wrapper.program()}});
    }

    bool runChild(const QString &mode, const QList<std::pair<QString, QString>> &variables)
    {
        QProcess child;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("LOCALAPPDATA"), m_dir->filePath(QStringLiteral("local")));
        for (const auto &[name, value] : variables)
            environment.insert(name, value);
        child.setProcessEnvironment(environment);
        child.start(QStringLiteral(ORVEX_APP_PARTS_FIXTURE), {mode});
        if (!child.waitForFinished(30000))
            qFatal("the switching child did not end");
        if (child.exitStatus() == QProcess::NormalExit && child.exitCode() != 0)
            qWarning("child failed: %s", child.readAllStandardError().constData());
        return child.exitStatus() == QProcess::CrashExit;
    }

private slots:
    void init()
    {
        m_dir = std::make_unique<QTemporaryDir>();
        QVERIFY(m_dir->isValid());
        QVERIFY(QDir().mkpath(m_dir->filePath(QStringLiteral("wrapper"))));
        qputenv("ORVEXPROXY_REGISTRY_FILE", m_dir->filePath(QStringLiteral("registry.json")).toLocal8Bit());
    }

    void cleanup()
    {
        qunsetenv("ORVEXPROXY_REGISTRY_FILE");
        m_dir.reset();
    }

    void cleanupTestCase()
    {
        qInfo("%d initial states, %d kill points, %d losses", m_states, m_killPoints, m_losses);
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
            << Values{"REG_DWORD:0xc", "REG_SZ", "REG_SZ:*.corp.example;<local>", "", "REG_DWORD:0x1"};
    }

    void killedAtEveryRegistryCommandLosesNothing()
    {
        QFETCH(Values, initial);
        QFETCH(Values, repaired);
        ++m_states;
        RegistryToolWrapper wrapper(m_dir->filePath(QStringLiteral("wrapper")));
        // The second series repeats the first one's commands before its own, so
        // it is killed only after those: the earlier points are the first series'.
        int firstOwnCommand = 1;
        for (const QString &mode : {QStringLiteral("enable"), QStringLiteral("enable-disable")}) {
            for (int killAfter = firstOwnCommand;; ++killAfter) {
                QFile::remove(m_dir->filePath(QStringLiteral("registry.json")));
                QFile::remove(backupFile());
                plant(initial);
                wrapper.reset();
                wrapper.killCallerAfter(killAfter);
                const bool killed = runChild(mode, wrapper);
                if (!killed) {
                    // The run completed before its killAfter-th command.
                    firstOwnCommand = killAfter;
                    break;
                }
                ++m_killPoints;

                SystemProxySettings settings;
                settings.localAppDataFolder = m_dir->filePath(QStringLiteral("local"));
                settings.notifySettingsChanged = []() -> QCoro::Task<> { co_return; };
                SystemProxyController nextStart(settings);
                runTask(nextStart.restoreStale());
                const Values after = current();
                const bool backupLeft = QFile::exists(backupFile());
                if (after != repaired || backupLeft)
                    ++m_losses;
                QVERIFY2(!backupLeft, qPrintable(QStringLiteral("%1, killed after command %2").arg(mode).arg(killAfter)));
                QVERIFY2(after == repaired, qPrintable(QStringLiteral("%1, killed after command %2: %3")
                                                           .arg(mode)
                                                           .arg(killAfter)
                                                           .arg(after.join(QStringLiteral(" | ")))));
            }
        }
    }

    void gnomeSwitchKilledAtEveryStepLosesNothing_data()
    {
        QTest::addColumn<QString>("initial");   // dconf's dump of the user's own values
        QTest::newRow("nothing set") << QString();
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
                              "use-authentication=true\n");
    }

    void gnomeSwitchKilledAtEveryStepLosesNothing()
    {
        QVERIFY2(inPrivateDesktopSession(), "run through tests/support/desktop-session: it would switch your desktop");
        QFETCH(QString, initial);
        ++m_states;
        const QString dconf = QStringLiteral("dconf");
        const QString path = QStringLiteral("/system/proxy/");
        const QString backupFile = DesktopProxySwitch::backupFileIn(m_dir->filePath(QStringLiteral("local")),
                                                                    QStringLiteral("gnome"));
        for (const QString &mode : {QStringLiteral("gnome-enable"), QStringLiteral("gnome-enable-disable")}) {
            for (int killAfter = 1;; ++killAfter) {
                QCOMPARE(runCommand(dconf, {QStringLiteral("reset"), QStringLiteral("-f"), path}).exitCode, 0);
                if (!initial.isEmpty())
                    QCOMPARE(runCommand(dconf, {QStringLiteral("load"), path}, {}, initial.toUtf8()).exitCode, 0);
                QFile::remove(backupFile);
                const bool killed =
                    runChild(mode, {{QStringLiteral("ORVEX_KILL_AFTER_STORE_CALL"), QString::number(killAfter)}});
                if (!killed) {
                    // A run that switched and switched back left the user's values, needing no repair.
                    if (mode.endsWith(QLatin1String("enable-disable"))) {
                        QCOMPARE(runCommand(dconf, {QStringLiteral("dump"), path}).output, initial);
                        QVERIFY(!QFile::exists(backupFile));
                    }
                    break;
                }
                ++m_killPoints;

                DesktopProxySwitch nextStart(platform::openDesktopProxyStore(platform::DesktopProxySetting::Gnome, {}),
                                             backupFile, {QStringLiteral("127.0.0.1"), 1081, 1080});
                runTask(nextStart.restoreStale());
                const QString after = runCommand(dconf, {QStringLiteral("dump"), path}).output;
                const bool backupLeft = QFile::exists(backupFile);
                if (after != initial || backupLeft)
                    ++m_losses;
                QVERIFY2(!backupLeft, qPrintable(QStringLiteral("%1, killed after call %2").arg(mode).arg(killAfter)));
                QVERIFY2(after == initial,
                         qPrintable(QStringLiteral("%1, killed after call %2:\n%3").arg(mode).arg(killAfter).arg(after)));
            }
        }
    }
};

QTEST_GUILESS_MAIN(ProxySwitchKillTest)
#include "test_proxy_switch_kill.moc"
