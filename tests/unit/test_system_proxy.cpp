/*
 * Tests SystemProxyController, which saves the user's Internet Settings proxy values to a JSON
 * backup, switches them to the local listener and later writes them back, all through an external
 * registry tool program. Each test gets a fresh temporary folder for the registry file,
 * LOCALAPPDATA and the backup, plus an InternetSettings helper to plant and read values directly.
 * RegistryToolWrapper sits in front of the tool to record calls, refuse chosen commands, report
 * errors on either stream or hold calls at a gate, so tests can check the order of writes,
 * rollbacks and failure handling. A counter shared with notifySettingsChanged shows whether a call
 * actually changed something. Some cases run a separate fixture program, possibly as another user,
 * to restore from another process.
 */
#include "core/errors.h"
#include "platform/registry_tool.h"
#include "services/system_proxy.h"
#include "services/tunnel_runtime.h"
#include "support/failure_text.h"
#include "support/internet_settings.h"
#include "support/registry_tool_wrapper.h"
#include "support/run_task.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <memory>
#include <optional>
#include <tuple>

#include <unistd.h>

using namespace orvex;
using namespace orvex::test;
using namespace std::chrono_literals;

namespace {

// Used to build the exact arguments and command texts that failed tool calls are expected to
// report.
const QString kKey = kInternetSettingsKey;

// The registry tool under test: the stand-in, or whatever ORVEXPROXY_TEST_REGISTRY_PROGRAM
// names (such as a wrapper around a real reg.exe), so the same cases prove the
// parsing against the real tool's output.
QString registryProgram()
{
    // An unset or empty variable falls back to platform::registryToolProgram().
    const QString configured = qEnvironmentVariable("ORVEXPROXY_TEST_REGISTRY_PROGRAM");
    return configured.isEmpty() ? platform::registryToolProgram() : configured;
}

using Entry = RegistryEntry;

// Wraps the entry in an optional so it compares directly with InternetSettings::get, where kAbsent
// stands for a missing value.
std::optional<Entry> dword(quint32 value)
{
    return dwordEntry(value);
}

std::optional<Entry> sz(const QString &text)
{
    return stringEntry(text);
}

// The five values the controller saves and restores. The test with no values checks that each of
// them is gone again after disable.
const QStringList kNames{QStringLiteral("ProxyEnable"), QStringLiteral("ProxyServer"), QStringLiteral("ProxyOverride"),
                         QStringLiteral("AutoConfigURL"), QStringLiteral("AutoDetect")};

} // namespace

// Lets std::optional<Entry> serve as a QTest data column.
Q_DECLARE_METATYPE(std::optional<Entry>)

class SystemProxyTest : public QObject
{
    Q_OBJECT

private:
    // init recreates this for every test, so each test has its own registry file, LOCALAPPDATA and
    // backup.
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<InternetSettings> m_registry;
    // init resets this to zero before each test. Every controller's notify coroutine increments
    // it, so tests can count how many calls changed the settings.
    std::shared_ptr<int> m_notifications;

    QString localAppData() const { return m_dir->filePath(QStringLiteral("local")); }
    // Where the controller is expected to keep its backup under LOCALAPPDATA. Tests plant, read
    // and check this file directly.
    QString backupFile() const { return localAppData() + QStringLiteral("/OrvexProxy/proxy-backup.json"); }

    // By default the configured tool is used. Tests pass a wrapper's program to watch, refuse or
    // hold calls.
    SystemProxySettings settings(QString program = registryProgram()) const
    {
        SystemProxySettings result;
        result.registryProgram = std::move(program);
        result.localAppDataFolder = localAppData();
        // Captured by value, so the coroutine keeps the counter alive independently of the test
        // object's member.
        std::shared_ptr<int> counter = m_notifications;
        result.notifySettingsChanged = [counter]() -> QCoro::Task<> {
            ++*counter;
            co_return;
        };
        return result;
    }

    void writeBackup(const QByteArray &content) const
    {
        // mkpath lets a backup be planted before any controller has created the folder.
        QDir().mkpath(QFileInfo(backupFile()).absolutePath());
        QFile file(backupFile());
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(content);
    }

    QByteArray readBackup() const
    {
        QFile file(backupFile());
        // Returns empty when the file is missing, so comparing against an earlier backup also
        // catches a deleted one.
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    // A user with a manual proxy, an exception list, a PAC address and no AutoDetect value.
    void setUpUserSettings() const
    {
        // ProxyEnable is 0 while a server is set, so every value checked here differs from what
        // verifySwitched expects.
        m_registry->set(QStringLiteral("ProxyEnable"), QStringLiteral("REG_DWORD"), QStringLiteral("0"));
        m_registry->set(QStringLiteral("ProxyServer"), QStringLiteral("REG_SZ"), QStringLiteral("corp-proxy:8080"));
        m_registry->set(QStringLiteral("ProxyOverride"), QStringLiteral("REG_SZ"), QStringLiteral("*.corp.example;<local>"));
        m_registry->set(QStringLiteral("AutoConfigURL"), QStringLiteral("REG_SZ"), QStringLiteral("http://wpad/proxy pac.js"));
    }

    void verifyUserSettings() const
    {
        QCOMPARE(m_registry->get(QStringLiteral("ProxyEnable")), dword(0));
        QCOMPARE(m_registry->get(QStringLiteral("ProxyServer")), sz(QStringLiteral("corp-proxy:8080")));
        QCOMPARE(m_registry->get(QStringLiteral("ProxyOverride")), sz(QStringLiteral("*.corp.example;<local>")));
        QCOMPARE(m_registry->get(QStringLiteral("AutoConfigURL")), sz(QStringLiteral("http://wpad/proxy pac.js")));
        // AutoDetect being absent is part of the user's state, so a restore must delete the
        // AutoDetect 0 that the switch writes.
        QCOMPARE(m_registry->get(QStringLiteral("AutoDetect")), kAbsent);
    }

    void verifySwitched() const
    {
        // The switched state: proxy on at the local HTTP listener, AutoConfigURL deleted and
        // AutoDetect written as 0.
        QCOMPARE(m_registry->get(QStringLiteral("ProxyEnable")), dword(1));
        QCOMPARE(m_registry->get(QStringLiteral("ProxyServer")), sz(QStringLiteral("127.0.0.1:1081")));
        QCOMPARE(m_registry->get(QStringLiteral("AutoConfigURL")), kAbsent);
        QCOMPARE(m_registry->get(QStringLiteral("AutoDetect")), dword(0));
    }

private slots:
    void init()
    {
        m_dir = std::make_unique<QTemporaryDir>();
        QVERIFY(m_dir->isValid());
        // Set before m_registry is built, so the helper and every controller in this test work on
        // the file in this test's folder.
        qputenv("ORVEXPROXY_REGISTRY_FILE", m_dir->filePath(QStringLiteral("registry.json")).toLocal8Bit());
        m_registry = std::make_unique<InternetSettings>(registryProgram());
        // Each test starts from a key with no values in it.
        m_registry->removeKey();
        m_notifications = std::make_shared<int>(0);
    }

    void cleanup()
    {
        // Unset before the folder is removed, so nothing that runs later is sent to a file that no
        // longer exists.
        qunsetenv("ORVEXPROXY_REGISTRY_FILE");
        m_registry.reset();
        m_dir.reset();
    }

    void enableSavesExactBackupAndDisableRestores()
    {
        setUpUserSettings();
        SystemProxyController controller(settings());
        runTask(controller.enable());

        QVERIFY(controller.enabled());
        verifySwitched();
        // The switch leaves ProxyOverride as the user had it.
        QCOMPARE(m_registry->get(QStringLiteral("ProxyOverride")), sz(QStringLiteral("*.corp.example;<local>")));
        // Byte-for-byte: keys in a fixed order, the DWORD printed as hex text and a missing value
        // as null. aRecordOfAnEarlierBackupNeverPassesForANewOne depends on these exact bytes.
        QCOMPARE(readBackup(),
                 QByteArray(R"({"proxyEnable":{"type":"REG_DWORD","value":"0x0"},)"
                            R"("proxyServer":{"type":"REG_SZ","value":"corp-proxy:8080"},)"
                            R"("proxyOverride":{"type":"REG_SZ","value":"*.corp.example;<local>"},)"
                            R"("autoConfigUrl":{"type":"REG_SZ","value":"http://wpad/proxy pac.js"},)"
                            R"("autoDetect":null})"));
        // One notification for the switch. The restore below adds the second.
        QCOMPARE(*m_notifications, 1);

        runTask(controller.disable());
        QVERIFY(!controller.enabled());
        verifyUserSettings();
        // A completed restore deletes the backup.
        QVERIFY(!QFile::exists(backupFile()));
        QCOMPARE(*m_notifications, 2);
    }

    // The runtime reads ahead while the exit is checked, so that the switch
    // itself only writes. Until the switch nothing is on disk: a crash
    // before it leaves nothing to put back.
    void valuesReadAheadServeTheSwitch()
    {
        setUpUserSettings();
        QVERIFY(QDir().mkpath(m_dir->filePath(QStringLiteral("wrapper"))));
        RegistryToolWrapper wrapper(m_dir->filePath(QStringLiteral("wrapper")));
        SystemProxyController controller(settings(wrapper.program()));
        // prepareEnable only reads. The settings stay as they were, no backup is written and
        // nothing is notified.
        runTask(controller.prepareEnable());
        verifyUserSettings();
        QVERIFY(!QFile::exists(backupFile()));
        QCOMPARE(*m_notifications, 0);
        // The calls up to here are prepareEnable's reads. Those made after this index belong to
        // enable.
        const qsizetype readAhead = wrapper.calls().size();

        runTask(controller.enable());
        verifySwitched();
        QVERIFY(readBackup().contains("corp-proxy:8080"));
        const QList<RegistryToolWrapper::Call> calls = wrapper.calls();
        QStringList switchCalls;
        for (qsizetype i = readAhead; i < calls.size(); ++i)
            switchCalls.append(calls.at(i).arguments.value(0) + u' ' + calls.at(i).arguments.value(3));
        // Exactly the four writes and no queries: enable used the values that prepareEnable had
        // read.
        QCOMPARE(switchCalls, QStringList({QStringLiteral("add ProxyEnable"), QStringLiteral("add ProxyServer"),
                                           QStringLiteral("delete AutoConfigURL"), QStringLiteral("add AutoDetect")}));
        runTask(controller.disable());
        verifyUserSettings();
        QVERIFY(!QFile::exists(backupFile()));
    }

    void valuesReadAheadAreForgottenWithoutASwitch_data()
    {
        QTest::addColumn<QString>("operation");
        QTest::newRow("disable") << "disable";
        QTest::newRow("restoreStale") << "restoreStale";
    }

    // Nothing was switched, so nothing is put back, and a change the user
    // made since the values were read is what the next switch saves.
    void valuesReadAheadAreForgottenWithoutASwitch()
    {
        QFETCH(QString, operation);
        setUpUserSettings();
        SystemProxyController controller(settings());
        runTask(controller.prepareEnable());
        // The user changes a value after the read-ahead. Neither disable nor restoreStale may
        // write the earlier value back.
        m_registry->set(QStringLiteral("ProxyServer"), QStringLiteral("REG_SZ"), QStringLiteral("edited-by-user:3128"));

        runTask(operation == QLatin1String("disable") ? controller.disable() : controller.restoreStale());
        QCOMPARE(m_registry->get(QStringLiteral("ProxyServer")), sz(QStringLiteral("edited-by-user:3128")));
        QVERIFY(!QFile::exists(backupFile()));
        QCOMPARE(*m_notifications, 0);

        // enable reads again after the forgotten read-ahead, so the backup holds the user's edit.
        runTask(controller.enable());
        QVERIFY(readBackup().contains("edited-by-user:3128"));
    }

    void secondEnableChangesNothing()
    {
        setUpUserSettings();
        SystemProxyController controller(settings());
        runTask(controller.enable());
        const QByteArray backup = readBackup();
        // Whatever happens to the setting meanwhile, a second enable neither saves nor switches again.
        m_registry->set(QStringLiteral("ProxyServer"), QStringLiteral("REG_SZ"), QStringLiteral("edited-by-user:3128"));

        runTask(controller.enable());
        // Neither the backup nor the edited value changes, and the notification count stays at
        // one.
        QCOMPARE(readBackup(), backup);
        QCOMPARE(m_registry->get(QStringLiteral("ProxyServer")), sz(QStringLiteral("edited-by-user:3128")));
        QCOMPARE(*m_notifications, 1);
    }

    void userWithoutValuesGetsThemDeletedAgain()
    {
        SystemProxyController controller(settings());
        runTask(controller.enable());
        // Every missing value is saved as null. Disable then deletes each value that the switch
        // had written.
        QCOMPARE(readBackup(), QByteArray(R"({"proxyEnable":null,"proxyServer":null,"proxyOverride":null,)"
                                          R"("autoConfigUrl":null,"autoDetect":null})"));
        verifySwitched();

        runTask(controller.disable());
        for (const QString &name : kNames)
            QVERIFY2(!m_registry->get(name).has_value(), qPrintable(name));
        QVERIFY(!QFile::exists(backupFile()));
    }

    void everyValueTypeIsSavedAsPrintedAndRestored()
    {
        // One value of each registry type, to show how each is printed into the backup and written
        // back.
        m_registry->set(QStringLiteral("ProxyEnable"), QStringLiteral("REG_DWORD"), QStringLiteral("12"));
        m_registry->set(QStringLiteral("ProxyServer"), QStringLiteral("REG_SZ"), QStringLiteral("http=corp proxy:8080;https=secure:443"));
        m_registry->set(QStringLiteral("ProxyOverride"), QStringLiteral("REG_MULTI_SZ"), QStringLiteral("a\\0b c"));
        m_registry->set(QStringLiteral("AutoConfigURL"), QStringLiteral("REG_EXPAND_SZ"), QStringLiteral("%USERPROFILE%\\proxy.pac"));
        m_registry->set(QStringLiteral("AutoDetect"), QStringLiteral("REG_BINARY"), QStringLiteral("0aff"));
        SystemProxyController controller(settings());
        runTask(controller.enable());
        // DWORD 12 is saved as "0xc" and the binary value as upper-case "0AFF". The string types
        // are kept verbatim with their type names.
        QCOMPARE(readBackup(),
                 QByteArray(R"({"proxyEnable":{"type":"REG_DWORD","value":"0xc"},)"
                            R"("proxyServer":{"type":"REG_SZ","value":"http=corp proxy:8080;https=secure:443"},)"
                            R"("proxyOverride":{"type":"REG_MULTI_SZ","value":"a\\0b c"},)"
                            R"("autoConfigUrl":{"type":"REG_EXPAND_SZ","value":"%USERPROFILE%\\proxy.pac"},)"
                            R"("autoDetect":{"type":"REG_BINARY","value":"0AFF"}})"));
        verifySwitched();

        runTask(controller.disable());
        QCOMPARE(m_registry->get(QStringLiteral("ProxyEnable")), dword(12));
        QCOMPARE(m_registry->get(QStringLiteral("ProxyServer")), sz(QStringLiteral("http=corp proxy:8080;https=secure:443")));
        // A DWORD goes back as a number and an expandable string keeps its type;
        // every other type goes back as a plain string with the printed text.
        QCOMPARE(m_registry->get(QStringLiteral("ProxyOverride")), sz(QStringLiteral("a\\0b c")));
        QCOMPARE(m_registry->get(QStringLiteral("AutoConfigURL")),
                 std::optional<Entry>(Entry{QStringLiteral("REG_EXPAND_SZ"), QStringLiteral("%USERPROFILE%\\proxy.pac")}));
        // The binary value comes back as REG_SZ with its printed text "0AFF", not as binary data.
        QCOMPARE(m_registry->get(QStringLiteral("AutoDetect")), sz(QStringLiteral("0AFF")));
        QVERIFY(!QFile::exists(backupFile()));
    }

    void savedDwordTextIsParsed_data()
    {
        QTest::addColumn<QString>("type");
        QTest::addColumn<QString>("saved");
        QTest::addColumn<quint32>("restored");
        // Rows: hex with a 0x or 0X prefix (0X1F gives 31), decimal without a prefix, and the type
        // name matched regardless of case. Text that is not a number, or is empty, restores 0.
        QTest::newRow("hex") << "REG_DWORD" << "0x1" << 1u;
        QTest::newRow("hex upper-case prefix") << "REG_DWORD" << "0X1F" << 31u;
        QTest::newRow("decimal without prefix") << "REG_DWORD" << "12" << 12u;
        QTest::newRow("not a number") << "REG_DWORD" << "garbage" << 0u;
        QTest::newRow("empty") << "REG_DWORD" << "" << 0u;
        QTest::newRow("type in lower case") << "reg_dword" << "0x10" << 16u;
    }

    void savedDwordTextIsParsed()
    {
        QFETCH(QString, type);
        QFETCH(QString, saved);
        QFETCH(quint32, restored);
        // Only proxyEnable carries a value. The other four are null, so the restore deletes them.
        Json backup = {{"proxyEnable", {{"type", type.toStdString()}, {"value", saved.toStdString()}}},
                       {"proxyServer", nullptr}, {"proxyOverride", nullptr}, {"autoConfigUrl", nullptr},
                       {"autoDetect", nullptr}};
        writeBackup(json::dump(backup));
        // The current value is 7, which the restore must replace with the parsed number in every
        // row.
        m_registry->set(QStringLiteral("ProxyEnable"), QStringLiteral("REG_DWORD"), QStringLiteral("7"));

        SystemProxyController controller(settings());
        // restoreStale finds the backup left on disk, writes its values back and deletes it.
        runTask(controller.restoreStale());
        QCOMPARE(m_registry->get(QStringLiteral("ProxyEnable")), dword(restored));
        QVERIFY(!QFile::exists(backupFile()));
    }

    void otherTypesComeBackAsPlainStringsExpandableOnesAsThemselves()
    {
        // autoDetect has a value but no type field.
        writeBackup(R"({"proxyEnable":null,"proxyServer":{"type":"REG_SZ","value":"a b;c"},"proxyOverride":null,)"
                    R"("autoConfigUrl":{"type":"REG_EXPAND_SZ","value":"%USERPROFILE%\\proxy.pac"},)"
                    R"("autoDetect":{"value":"1"}})");
        SystemProxyController controller(settings());
        runTask(controller.restoreStale());
        QCOMPARE(m_registry->get(QStringLiteral("AutoConfigURL")),
                 std::optional<Entry>(Entry{QStringLiteral("REG_EXPAND_SZ"), QStringLiteral("%USERPROFILE%\\proxy.pac")}));
        QCOMPARE(m_registry->get(QStringLiteral("ProxyServer")), sz(QStringLiteral("a b;c")));
        // No type at all: written back as a string too.
        QCOMPARE(m_registry->get(QStringLiteral("AutoDetect")), sz(QStringLiteral("1")));
    }

    void legacyExceptionsAreRemoved_data()
    {
        QTest::addColumn<QString>("list");
        QTest::addColumn<QString>("cleaned");
        QTest::newRow("mixed with blanks and empty entry") << "intranet; 100.100.1.12;;corp.local" << "intranet;corp.local";
        QTest::newRow("every legacy entry")
            << "100.100.1.12;100.100.1.14;100.100.1.199;192.168.250.75;192.168.250.11" << "";
        QTest::newRow("clean list") << "*.corp.example;<local>" << "*.corp.example;<local>";
        QTest::newRow("blanks only removed") << " a ; b " << "a;b";
        QTest::newRow("exact comparison only") << "100.100.1.120;x192.168.250.75" << "100.100.1.120;x192.168.250.75";
        QTest::newRow("empty") << "" << "";
    }

    void legacyExceptionsAreRemoved()
    {
        QFETCH(QString, list);
        QFETCH(QString, cleaned);
        QCOMPARE(SystemProxyController::withoutLegacyProxyExceptions(list), cleaned);
    }

    void staleCheckCleansTheExceptionList_data()
    {
        QTest::addColumn<QString>("type");
        QTest::addColumn<QString>("list");
        QTest::addColumn<std::optional<Entry>>("after");
        QTest::addColumn<int>("notifications");
        QTest::newRow("legacy among hosts") << "REG_SZ" << "intranet; 100.100.1.12;;corp.local"
                                            << sz(QStringLiteral("intranet;corp.local")) << 1;
        // When cleaning leaves nothing, the value is deleted, so get returns kAbsent.
        QTest::newRow("only legacy entries") << "REG_SZ" << "100.100.1.14;192.168.250.11" << kAbsent << 1;
        // Nothing changed, so there is no notification.
        QTest::newRow("nothing to clean") << "REG_SZ" << "intranet;corp.local" << sz(QStringLiteral("intranet;corp.local"))
                                          << 0;
        // Only REG_SZ lists are cleaned. A REG_EXPAND_SZ list keeps its legacy entry and its type.
        QTest::newRow("not a plain string")
            << "REG_EXPAND_SZ" << "100.100.1.14;intranet"
            << std::optional<Entry>(Entry{QStringLiteral("REG_EXPAND_SZ"), QStringLiteral("100.100.1.14;intranet")}) << 0;
    }

    void staleCheckCleansTheExceptionList()
    {
        QFETCH(QString, type);
        QFETCH(QString, list);
        QFETCH(std::optional<Entry>, after);
        QFETCH(int, notifications);
        m_registry->set(QStringLiteral("ProxyOverride"), type, list);
        SystemProxyController controller(settings());
        // No backup exists here, so this checks that restoreStale cleans the exception list on its
        // own.
        runTask(controller.restoreStale());
        QCOMPARE(m_registry->get(QStringLiteral("ProxyOverride")), after);
        QCOMPARE(*m_notifications, notifications);
    }

    void restoreAlsoCleansTheRestoredList()
    {
        writeBackup(R"({"proxyEnable":null,"proxyServer":null,)"
                    R"("proxyOverride":{"type":"REG_SZ","value":"intranet; 100.100.1.12;;corp.local"},)"
                    R"("autoConfigUrl":null,"autoDetect":null})");
        SystemProxyController controller(settings());
        // disable with a backup on disk restores it and also cleans the restored list, with a
        // single notification.
        runTask(controller.disable());
        QCOMPARE(m_registry->get(QStringLiteral("ProxyOverride")), sz(QStringLiteral("intranet;corp.local")));
        QCOMPARE(*m_notifications, 1);
    }

    void disableWithoutBackupOnlyClearsTheFlag()
    {
        m_registry->set(QStringLiteral("ProxyEnable"), QStringLiteral("REG_DWORD"), QStringLiteral("1"));
        m_registry->set(QStringLiteral("ProxyOverride"), QStringLiteral("REG_SZ"), QStringLiteral("100.100.1.12"));
        SystemProxyController controller(settings());
        runTask(controller.disable());
        QVERIFY(!controller.enabled());
        // Only the controller's own enabled state is cleared. The registry keeps ProxyEnable 1 and
        // the legacy-only list, and nothing is notified.
        QCOMPARE(m_registry->get(QStringLiteral("ProxyEnable")), dword(1));
        QCOMPARE(m_registry->get(QStringLiteral("ProxyOverride")), sz(QStringLiteral("100.100.1.12")));
        QVERIFY(!QFile::exists(backupFile()));
        QCOMPARE(*m_notifications, 0);
    }

    void switchLeftByAKilledRunIsRestoredAtNextStart()
    {
        setUpUserSettings();
        {
            // This run ends while switched, without any restore, as a killed program would.
            SystemProxyController earlierRun(settings());
            runTask(earlierRun.enable());
            verifySwitched();
        }
        QVERIFY(QFile::exists(backupFile()));

        SystemProxyController nextRun(settings());
        runTask(nextRun.restoreStale());
        verifyUserSettings();
        QVERIFY(!QFile::exists(backupFile()));
    }

    void enableRestoresAStaleBackupBeforeSaving()
    {
        setUpUserSettings();
        {
            SystemProxyController earlierRun(settings());
            runTask(earlierRun.enable());
        }
        SystemProxyController nextRun(settings());
        // enable first puts the earlier run's backup back and then saves afresh. Saving first
        // would have captured the earlier run's switched values.
        runTask(nextRun.enable());
        // The new backup holds the user's values, not the switched ones of the earlier run.
        QVERIFY(readBackup().contains(R"("proxyServer":{"type":"REG_SZ","value":"corp-proxy:8080"})"));
        runTask(nextRun.disable());
        verifyUserSettings();
    }

    void failingSwitchRollsBack_data()
    {
        // Windows' reg.exe reports errors on standard error, Wine's on standard output.
        QTest::addColumn<QByteArray>("redirection");
        // ">&2" keeps the tool's errors on standard error. The empty row asks the wrapper to
        // report them on standard output, and both must be read as failures.
        QTest::newRow("error on standard error") << QByteArray(">&2");
        QTest::newRow("error on standard output") << QByteArray();
    }

    void failingSwitchRollsBack()
    {
        QFETCH(QByteArray, redirection);
        setUpUserSettings();
        // The real tool, except that writing AutoDetect is refused.
        RegistryToolWrapper wrapper(m_dir->filePath(QStringLiteral("wrapper")), QString(), registryProgram());
        // The switch's last write fails after the earlier ones succeeded, so the rollback has to
        // undo those.
        wrapper.refuse(QStringLiteral("add"), QStringLiteral("AutoDetect"));
        if (redirection.isEmpty())
            wrapper.reportErrorsOnStandardOutput();

        SystemProxyController controller(settings(wrapper.program()));
        try {
            runTask(controller.enable());
            QFAIL("enable succeeded although a write was refused");
        } catch (const ProcessError &error) {
            // The error names reg.exe rather than the wrapper's path, and carries the tool's
            // message and the exact refused arguments.
            QCOMPARE(error.executable(), QStringLiteral("reg.exe"));
            QCOMPARE(error.message(), QStringLiteral("ERROR: Access is denied."));
            QCOMPARE(error.arguments(),
                     QStringList({QStringLiteral("add"), kKey, QStringLiteral("/v"), QStringLiteral("AutoDetect"),
                                  QStringLiteral("/t"), QStringLiteral("REG_DWORD"), QStringLiteral("/d"),
                                  QStringLiteral("0"), QStringLiteral("/f")}));
        }
        QVERIFY(!controller.enabled());
        verifyUserSettings();
        // The rollback also removes the backup it had written, leaving the controller disabled.
        QVERIFY(!QFile::exists(backupFile()));
    }

    // reg.exe fails a read of a value that is there as it fails one of a value
    // that is not: a failed read must never pass for a missing value, which the
    // restore would delete (a corporate proxy wiped).
    void aFailedReadIsNoMissingValue_data()
    {
        QTest::addColumn<QString>("operation");
        QTest::addColumn<QString>("unreadable");   // a value's name, or "*": every query, listings too
        QTest::addColumn<QString>("failedCommand");
        QTest::newRow("switching, the user's proxy server unreadable")
            << "enable" << "ProxyServer" << QStringLiteral("reg.exe query %1 /v ProxyServer").arg(kKey);
        QTest::newRow("switching, the exception list unreadable")
            << "enable" << "ProxyOverride" << QStringLiteral("reg.exe query %1 /v ProxyOverride").arg(kKey);
        // No listing works, up to the root key: nothing tells that a value is missing.
        QTest::newRow("switching, nothing readable")
            << "enable" << "*" << QStringLiteral("reg.exe query %1 /v ProxyOverride").arg(kKey);
        QTest::newRow("restoring, the exception list unreadable")
            << "disable" << "ProxyOverride" << QStringLiteral("reg.exe query %1 /v ProxyOverride").arg(kKey);
        // With every query refused, a restore first fails on reading the RestoredProxyBackup
        // record under the product key.
        QTest::newRow("restoring, nothing readable")
            << "disable" << "*" << "reg.exe query HKCU\\Software\\OrvexProxy /v RestoredProxyBackup";
    }

    void aFailedReadIsNoMissingValue()
    {
        QFETCH(QString, operation);
        QFETCH(QString, unreadable);
        QFETCH(QString, failedCommand);
        setUpUserSettings();
        RegistryToolWrapper wrapper(m_dir->filePath(QStringLiteral("wrapper")), QString(), registryProgram());
        SystemProxyController controller(settings(wrapper.program()));
        // For the disable rows the switch is made while reads still work, so there is a backup to
        // restore.
        if (operation == QLatin1String("disable"))
            runTask(controller.enable());
        const QByteArray backup = readBackup();
        // Queries are refused only from here on, for the named value or, with "*", for all of
        // them.
        wrapper.refuse(QStringLiteral("query"), unreadable);

        // failureText catches the thrown exception and renders it as the text compared below.
        const QString outcome = failureText([&] {
            runTask(operation == QLatin1String("enable") ? controller.enable() : controller.disable());
        });
        QCOMPARE(outcome, QStringLiteral("ProcessException: ERROR: Access is denied.\n  Command: ") + failedCommand);
        if (operation == QLatin1String("enable")) {
            // Nothing saved, nothing switched.
            QVERIFY(!QFile::exists(backupFile()));
            verifyUserSettings();
            return;
        }
        // The backup stays for the next restore, which puts everything back.
        QCOMPARE(readBackup(), backup);
        wrapper.refuseNothing();
        // Once reads work again, the kept backup puts every value back and is deleted.
        runTask(controller.restoreStale());
        verifyUserSettings();
        QVERIFY(!QFile::exists(backupFile()));
    }

    void invalidBackupFailsAndStays_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("message");
        // JSON that is not an object fails with this message. Truncated JSON fails in parsing, so
        // its message is not checked.
        QTest::newRow("array") << QByteArray("[1,2]") << "Invalid OrvexProxy proxy backup.";
        QTest::newRow("text") << QByteArray("\"proxy\"") << "Invalid OrvexProxy proxy backup.";
        QTest::newRow("null") << QByteArray("null") << "Invalid OrvexProxy proxy backup.";
        QTest::newRow("not JSON") << QByteArray("{\"proxyEnable\":") << QString();
    }

    void invalidBackupFailsAndStays()
    {
        QFETCH(QByteArray, content);
        QFETCH(QString, message);
        m_registry->set(QStringLiteral("ProxyEnable"), QStringLiteral("REG_DWORD"), QStringLiteral("1"));
        writeBackup(content);
        SystemProxyController controller(settings());
        // Tried twice: a failed restore must leave restoreInProgress false and the file as it was,
        // so a retry fails the same way.
        for (int attempt = 0; attempt < 2; ++attempt) {
            try {
                runTask(controller.restoreStale());
                QFAIL("an unreadable backup was accepted");
            } catch (const FormatError &error) {
                if (!message.isEmpty())
                    QCOMPARE(error.message(), message);
            }
            QVERIFY(!controller.restoreInProgress());
            QCOMPARE(readBackup(), content);
        }
        // disable goes through the same restore and fails too. ProxyEnable stays 1 and nothing is
        // notified.
        QVERIFY_THROWS_EXCEPTION(FormatError, runTask(controller.disable()));
        QCOMPARE(m_registry->get(QStringLiteral("ProxyEnable")), dword(1));
        QCOMPARE(*m_notifications, 0);
    }

    void callsDuringARestoreWaitForIt_data()
    {
        QTest::addColumn<QString>("call");
        QTest::newRow("disable") << "disable";
        QTest::newRow("restoreStale") << "restoreStale";
    }

    void callsDuringARestoreWaitForIt()
    {
        QFETCH(QString, call);
        setUpUserSettings();
        {
            SystemProxyController earlierRun(settings());
            runTask(earlierRun.enable());
        }
        SystemProxyController controller(settings());
        // Not run to its end here, so its restore is still in progress when the second call
        // starts.
        QCoro::Task<> first = controller.restoreStale();
        QVERIFY(controller.restoreInProgress());
        // The first restore is waiting for the registry tool. A second call must
        // neither start another restore nor come back before the values are.
        runTask(call == QLatin1String("disable") ? controller.disable() : controller.restoreStale());
        QVERIFY(!controller.restoreInProgress());
        verifyUserSettings();
        QVERIFY(!QFile::exists(backupFile()));
        QCOMPARE(*m_notifications, 2);   // the earlier enable's and a single restore's
        // The first task is then driven to its end so it is not left suspended.
        runTask(std::move(first));
    }

    void waitingCallerSharesTheRestoreFailure()
    {
        m_registry->set(QStringLiteral("ProxyEnable"), QStringLiteral("REG_DWORD"), QStringLiteral("1"));
        // The backup has only proxyEnable, and the test ProxyEnable is 1, so a restore would have
        // to write.
        writeBackup("{\"proxyEnable\":{\"type\":\"REG_DWORD\",\"value\":\"0x0\"}}");
        // A tool that refuses every write makes the running restore fail.
        RegistryToolWrapper refusing(m_dir->filePath(QStringLiteral("wrapper")), QString(), registryProgram());
        refusing.refuse(QStringLiteral("add"), QStringLiteral("*"));

        SystemProxyController controller(settings(refusing.program()));
        QCoro::Task<> first = controller.restoreStale();
        // disable waits on the running restore and receives its failure, rather than reporting
        // success.
        QVERIFY_THROWS_EXCEPTION(ProcessError, runTask(controller.disable()));
        QVERIFY_THROWS_EXCEPTION(ProcessError, runTask(std::move(first)));
        QVERIFY(!controller.restoreInProgress());
        // The failed restore keeps the backup and leaves ProxyEnable at 1.
        QVERIFY(QFile::exists(backupFile()));
        QCOMPARE(m_registry->get(QStringLiteral("ProxyEnable")), dword(1));
    }

    // A restore that put the values back but could not delete the backup
    // (here its folder is not the process's to change) must not put them back
    // a second time: the user may have changed them since.
    void aBackupThatOutlivesItsRestoreIsNotPutBackAgain()
    {
        // As root, the restoring child is run as uid and gid 65534 through setpriv. Otherwise it
        // runs as this user.
        const bool root = ::geteuid() == 0;
        // The restoring process runs as another user when this one is root,
        // which no folder permission stops; it needs its own registry folder.
        QVERIFY(QFile::setPermissions(m_dir->path(), QFile::permissions(m_dir->path()) | QFileDevice::ExeOther
                                                         | QFileDevice::ReadOther));
        const QString registryFolder = m_dir->filePath(QStringLiteral("registry"));
        QVERIFY(QDir().mkpath(registryFolder));
        // The registry file goes in a folder of its own, so handRegistryOver can give it to 65534
        // without touching the backup folder.
        qputenv("ORVEXPROXY_REGISTRY_FILE", (registryFolder + QStringLiteral("/registry.json")).toLocal8Bit());
        // As root, the registry folder is chown'd to 65534 before each child run, after the test
        // itself has written to it.
        const auto handRegistryOver = [&] {
            if (root)
                QCOMPARE(QProcess::execute(QStringLiteral("chown"), {QStringLiteral("-R"), QStringLiteral("65534:65534"),
                                                                     registryFolder}),
                         0);
        };
        // Runs the fixture's restore-stale command, with LOCALAPPDATA set to the test's backup
        // location and HOME to the registry folder. It returns the exit code and standard error,
        // or -1 if the child has not ended after 30 seconds.
        const auto restoreInAnotherProcess = [&]() -> std::pair<int, QByteArray> {
            QProcess child;
            QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
            environment.insert(QStringLiteral("LOCALAPPDATA"), localAppData());
            environment.insert(QStringLiteral("HOME"), registryFolder);
            child.setProcessEnvironment(environment);
            const QString fixture = QStringLiteral(ORVEX_APP_PARTS_FIXTURE);
            // Drops to uid and gid 65534 with no supplementary groups, so the child cannot change
            // the root-owned backup folder.
            if (root)
                child.start(QStringLiteral("setpriv"), {QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"),
                                                       QStringLiteral("--clear-groups"), fixture,
                                                       QStringLiteral("restore-stale")});
            else
                child.start(fixture, {QStringLiteral("restore-stale")});
            if (!child.waitForFinished(30000))
                return {-1, "<did not end>"};
            return {child.exitCode(), child.readAllStandardError()};
        };

        // A switch left behind, its backup in a folder the restoring process cannot change.
        setUpUserSettings();
        {
            SystemProxyController earlierRun(settings());
            runTask(earlierRun.enable());
        }
        const QString backupFolder = QFileInfo(backupFile()).absolutePath();
        // Without root, taking write permission off the backup folder makes deleting the backup
        // fail. As root, the folder stays root's and the child runs as another user instead.
        if (!root)
            QVERIFY(QFile::setPermissions(backupFolder, QFileDevice::ReadOwner | QFileDevice::ExeOwner));
        handRegistryOver();

        // Put back, but still there.
        auto [code, errors] = restoreInAnotherProcess();
        // Exit code 1 with "Cannot delete": the values were put back, but the backup remained.
        QCOMPARE(code, 1);
        QVERIFY2(errors.startsWith("Exception: Cannot delete "), errors.constData());
        verifyUserSettings();
        QVERIFY(QFile::exists(backupFile()));

        // The user changes the setting; the next start must leave it alone.
        m_registry->set(QStringLiteral("ProxyServer"), QStringLiteral("REG_SZ"), QStringLiteral("new-proxy:3128"));
        handRegistryOver();
        // The second run finds the same backup, which was already put back. It must not write
        // ProxyServer over the user's change, and it fails again on the delete.
        std::tie(code, errors) = restoreInAnotherProcess();
        QCOMPARE(code, 1);
        QVERIFY2(errors.startsWith("Exception: Cannot delete "), errors.constData());
        QCOMPARE(m_registry->get(QStringLiteral("ProxyServer")), sz(QStringLiteral("new-proxy:3128")));

        // Once it can go, it goes, and still nothing is put back.
        QVERIFY(QFile::setPermissions(backupFolder, QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                                        | QFileDevice::ExeOwner | QFileDevice::ReadOther
                                                        | QFileDevice::WriteOther | QFileDevice::ExeOther));
        std::tie(code, errors) = restoreInAnotherProcess();
        QVERIFY2(code == 0, errors.constData());
        QVERIFY(!QFile::exists(backupFile()));
        QCOMPARE(m_registry->get(QStringLiteral("ProxyServer")), sz(QStringLiteral("new-proxy:3128")));

        // A later switch saves and puts back the user's new setting.
        SystemProxyController nextRun(settings());
        // With the backup gone, a new switch saves the user's new value, and disable puts that
        // value back.
        runTask(nextRun.enable());
        verifySwitched();
        runTask(nextRun.disable());
        QCOMPARE(m_registry->get(QStringLiteral("ProxyServer")), sz(QStringLiteral("new-proxy:3128")));
        QVERIFY(!QFile::exists(backupFile()));
    }

    // A restored-backup record that outlived its backup (its removal failed)
    // names the digest of the very backup the next switch writes, since the
    // user's values are the same: that backup must still be put back.
    void aRecordOfAnEarlierBackupNeverPassesForANewOne()
    {
        setUpUserSettings();
        // The product's own key, where the RestoredProxyBackup record is kept.
        const QString productKey = QStringLiteral("HKCU\\Software\\OrvexProxy");
        // The SHA-256 of the backup of these settings (enableSavesExactBackupAndDisableRestores shows its bytes).
        QCOMPARE(QProcess::execute(registryProgram(),
                                   {QStringLiteral("add"), productKey, QStringLiteral("/v"),
                                    QStringLiteral("RestoredProxyBackup"), QStringLiteral("/t"), QStringLiteral("REG_SZ"),
                                    QStringLiteral("/d"),
                                    QStringLiteral("f59669a2a46c6d804f2aa9bb0c11345fb224411314ba185e5d06379a0bfd4704"),
                                    QStringLiteral("/f")}),
                 0);
        {
            // Ends while switched, as a killed program would.
            SystemProxyController earlierRun(settings());
            runTask(earlierRun.enable());
            verifySwitched();
        }
        // The switch must clear the record. The query then exits with 1, as it does for a missing
        // value.
        QCOMPARE(QProcess::execute(registryProgram(), {QStringLiteral("query"), productKey, QStringLiteral("/v"),
                                                       QStringLiteral("RestoredProxyBackup")}),
                 1);

        SystemProxyController nextRun(settings());
        // With no record left, the backup left by the killed run is put back.
        runTask(nextRun.restoreStale());
        verifyUserSettings();
        QVERIFY(!QFile::exists(backupFile()));
    }

    // The product's own listeners, which the tests replace with free ports.
    void defaultsPointAtTheFixedLocalListeners()
    {
        // The system proxy's default server is the runtime's HTTP port, 1081, which is also the
        // exit check's default proxy port.
        QCOMPARE(SystemProxySettings().proxyServer, QStringLiteral("127.0.0.1:1081"));
        const TunnelRuntimeSettings runtime;
        QCOMPARE(runtime.localHost, QStringLiteral("127.0.0.1"));
        QCOMPARE(runtime.socksPort, quint16(1080));
        QCOMPARE(runtime.httpPort, quint16(1081));
        QCOMPARE(ExitCheckOptions().proxyPort, quint16(1081));
    }

    void everyWriteFindsTheBackupOnDisk()
    {
        setUpUserSettings();
        QVERIFY(QDir().mkpath(m_dir->filePath(QStringLiteral("wrapper"))));
        // The second argument is the file the wrapper checks for on each call, recorded as
        // watchedFileExisted.
        RegistryToolWrapper wrapper(m_dir->filePath(QStringLiteral("wrapper")), backupFile());
        SystemProxyController controller(settings(wrapper.program()));
        runTask(controller.enable());

        int writes = 0;
        for (const RegistryToolWrapper::Call &call : wrapper.calls()) {
            if (call.arguments.first() == QLatin1String("query"))
                continue;
            ++writes;
            // Every write ran with the backup already on disk, so a run ended during the switch
            // leaves something to restore.
            QVERIFY2(call.watchedFileExisted == std::optional<bool>(true), qPrintable(call.arguments.join(u' ')));
        }
        // The same four writes as in the switch order checked above: three adds and one delete.
        QCOMPARE(writes, 4);
    }

    void enableTouchesNothingWhenTheBackupCannotBeWritten()
    {
        setUpUserSettings();
        // A file where the backup's folder belongs (root ignores permissions, not this).
        QVERIFY(QDir().mkpath(localAppData()));
        // A plain file at the backup folder's path makes creating the folder fail, whatever the
        // process's permissions.
        QFile blocker(localAppData() + QStringLiteral("/OrvexProxy"));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        QVERIFY(QDir().mkpath(m_dir->filePath(QStringLiteral("wrapper"))));
        RegistryToolWrapper wrapper(m_dir->filePath(QStringLiteral("wrapper")));
        SystemProxyController controller(settings(wrapper.program()));

        // The failure comes before any registry write. Only queries were made, and the user's
        // values are unchanged.
        QVERIFY_THROWS_EXCEPTION(PlainError, runTask(controller.enable()));
        QVERIFY(!controller.enabled());
        QVERIFY(!wrapper.calls().isEmpty());
        for (const RegistryToolWrapper::Call &call : wrapper.calls())
            QCOMPARE(call.arguments.first(), QStringLiteral("query"));
        verifyUserSettings();
    }

    void failedRestoreLetsTheNextEnableSwitchAgain()
    {
        setUpUserSettings();
        QVERIFY(QDir().mkpath(m_dir->filePath(QStringLiteral("wrapper"))));
        RegistryToolWrapper wrapper(m_dir->filePath(QStringLiteral("wrapper")));
        SystemProxyController controller(settings(wrapper.program()));
        runTask(controller.enable());
        const QByteArray backup = readBackup();

        // ProxyEnable goes back, then ProxyServer is refused.
        wrapper.refuseWritesOf(QStringLiteral("ProxyServer"));
        QVERIFY_THROWS_EXCEPTION(ProcessError, runTask(controller.disable()));
        QVERIFY(!controller.enabled());
        // After the failed restore the backup is kept and the controller counts as disabled.
        QCOMPARE(readBackup(), backup);
        // ProxyEnable was already back at 0 when the ProxyServer write was refused.
        QCOMPARE(m_registry->get(QStringLiteral("ProxyEnable")), dword(0));

        wrapper.refuseNothing();
        // enable first restores from the kept backup, so the new backup equals the old one.
        runTask(controller.enable());
        QVERIFY(controller.enabled());
        verifySwitched();
        // Saved from the user's values, not from the half-restored ones.
        QCOMPARE(readBackup(), backup);
        runTask(controller.disable());
        verifyUserSettings();
    }

    void operationsRunOneAfterTheOther_data()
    {
        QTest::addColumn<QString>("second");
        QTest::newRow("disable during enable") << "disable";
        QTest::newRow("restoreStale during enable") << "restoreStale";
    }

    void operationsRunOneAfterTheOther()
    {
        QFETCH(QString, second);
        setUpUserSettings();
        QVERIFY(QDir().mkpath(m_dir->filePath(QStringLiteral("wrapper"))));
        RegistryToolWrapper wrapper(m_dir->filePath(QStringLiteral("wrapper")));
        SystemProxyController controller(settings(wrapper.program()));
        // Holds every tool call until it is released.
        wrapper.closeGate();
        QCoro::Task<> enabling = controller.enable();
        // Held inside the switch, after the backup was written.
        const int held = wrapper.releaseUntil([](const QStringList &arguments) {
            return arguments.first() == QLatin1String("add") && arguments.value(3) == QLatin1String("ProxyEnable");
        });
        QVERIFY(held > 0);
        // The later caller waits: a call of its own would start now, ahead of
        // the switch's next one, which starts only once the held one is released.
        QCoro::Task<> restoring = second == QLatin1String("disable") ? controller.disable() : controller.restoreStale();
        wrapper.openGate();
        runTask(std::move(enabling));
        runTask(std::move(restoring));
        QVERIFY(!controller.enabled());
        verifyUserSettings();
        QVERIFY(!QFile::exists(backupFile()));
        // The whole switch came before the restore's first call (its look at
        // the restored-backup record), and the restore then wrote ProxyEnable.
        const QList<RegistryToolWrapper::Call> calls = wrapper.calls();
        QStringList order;
        // The held call and the four after it: the rest of the switch, then the restore's first
        // query.
        for (qsizetype i = held - 1; i < held + 4 && i < calls.size(); ++i)
            order.append(calls.at(i).arguments.value(0) + u' ' + calls.at(i).arguments.value(3));
        QCOMPARE(order, QStringList({QStringLiteral("add ProxyEnable"), QStringLiteral("add ProxyServer"),
                                     QStringLiteral("delete AutoConfigURL"), QStringLiteral("add AutoDetect"),
                                     QStringLiteral("query RestoredProxyBackup")}));
        // After those calls, the restore writes ProxyEnable back.
        QVERIFY(std::any_of(calls.cbegin() + held + 4, calls.cend(), [](const RegistryToolWrapper::Call &call) {
            return call.arguments.value(0) + u' ' + call.arguments.value(3) == QLatin1String("add ProxyEnable");
        }));
    }

    void backupFolderFallsBackToTemporaryFolder_data()
    {
        QTest::addColumn<std::optional<QString>>("localAppData");
        // Both an unset folder and an empty one must fall back to TMPDIR.
        QTest::newRow("unset") << std::optional<QString>();
        QTest::newRow("empty") << std::optional<QString>(QString());
    }

    void backupFolderFallsBackToTemporaryFolder()
    {
        QFETCH(std::optional<QString>, localAppData);
        const QString temporary = m_dir->filePath(QStringLiteral("tmp"));
        QVERIFY(QDir().mkpath(temporary));
        // Saved so TMPDIR can be put back afterwards. isNull tells an unset variable from an empty
        // one.
        const QByteArray previous = qgetenv("TMPDIR");
        qputenv("TMPDIR", temporary.toLocal8Bit());
        SystemProxySettings configured = settings();
        configured.localAppDataFolder = localAppData;
        SystemProxyController controller(configured);
        runTask(controller.enable());
        const bool backupInTemporary = QFile::exists(temporary + QStringLiteral("/OrvexProxy/proxy-backup.json"));
        runTask(controller.disable());
        const bool removed = !QFile::exists(temporary + QStringLiteral("/OrvexProxy/proxy-backup.json"));
        // TMPDIR is put back before the checks, so a failing QVERIFY does not leave it pointing
        // into the test folder.
        if (previous.isNull())
            qunsetenv("TMPDIR");
        else
            qputenv("TMPDIR", previous);
        QVERIFY(backupInTemporary);
        QVERIFY(removed);
    }
};

// Lets std::optional<QString> serve as a QTest data column.
Q_DECLARE_METATYPE(std::optional<QString>)

QTEST_GUILESS_MAIN(SystemProxyTest)
#include "test_system_proxy.moc"
