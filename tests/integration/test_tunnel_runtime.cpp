#include "core/errors.h"
#include "net/http_client.h"
#include "platform/registry_tool.h"
#include "services/system_proxy.h"
#include "services/tunnel_runtime.h"
#include "support/companion_fixtures.h"
#include "support/failure_text.h"
#include "support/internet_settings.h"
#include "support/registry_tool_wrapper.h"
#include "support/run_task.h"
#include "support/runtime_settings.h"
#include "support/test_http_server.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <csignal>
#include <memory>
#include <optional>
#include <sys/types.h>

using namespace orvex;
using namespace orvex::test;
using namespace std::chrono_literals;

namespace {

// A companion stand-in started by the test itself, directly or through the shell stand-in.
struct ForeignCompanion
{
    std::unique_ptr<QProcess> launcher;
    // The companion's own pid. Through a shell it differs from the launcher's, and cleanup kills
    // it by this number.
    qint64 pid = 0;
};

} // namespace

class TunnelRuntimeTest : public QObject
{
    Q_OBJECT

private:
    // Its CA is written to work/certs/ca.pem in init, and it issues the identities of the echo
    // servers.
    TestCertificateAuthority m_ca;
    // Replaced in every init and reset in cleanup, so every path() of a test lies in a folder of
    // its own.
    std::unique_ptr<QTemporaryDir> m_dir;
    // Picked free in every init. The expected messages and the switched ProxyServer value are
    // built from these ports.
    LocalProxyPorts m_ports;
    // Saved because enterFolder changes the working folder, which cleanup sets back.
    QString m_previousFolder;
    // The relay host passed to every companion. Stray detection in prepare() stops only companions
    // that name it.
    QString m_relayHost;
    // A counter shared with the proxy settings. Tests expect it to stay 0 where nothing should be
    // announced to the system.
    std::shared_ptr<int> m_notifications;
    // Companions started outside the runtime, kept here so cleanup can kill them even after a
    // failed check.
    std::vector<ForeignCompanion> m_foreign;

    QString path(const QString &relative) const { return m_dir->filePath(relative); }
    QString clientRecord() const { return path(QStringLiteral("client.record")); }
    QString agentRecord() const { return path(QStringLiteral("agent.record")); }
    // The backup exists only while a switch is in effect. verifyUserSettings requires it to be
    // gone.
    QString backupFile() const { return path(QStringLiteral("local/OrvexProxy/proxy-backup.json")); }

    SystemProxySettings proxySettings() const
    {
        return testProxySettings(path(QStringLiteral("local")), m_ports.http, m_notifications);
    }

    // The registry switch over the test's registry file.
    std::shared_ptr<ProxySwitch> registrySwitch(const SystemProxySettings &settings) const
    {
        // Every switch is a new controller over the same registry file, so state carries over only
        // through that file and the backup.
        return std::make_shared<SystemProxyController>(settings);
    }
    std::shared_ptr<ProxySwitch> registrySwitch() const { return registrySwitch(proxySettings()); }
    // The registry switch through a wrapper that records (and may hold) its calls.
    std::shared_ptr<ProxySwitch> registrySwitch(const RegistryToolWrapper &wrapper) const
    {
        // The same settings, but every registry call runs through the wrapper. The wrapper records
        // the calls and can hold them with closeGate().
        SystemProxySettings settings = proxySettings();
        settings.registryProgram = wrapper.program();
        return registrySwitch(settings);
    }

    TunnelRuntimeSettings runtimeSettings() const
    {
        // executableFolder app/ is "beside the app". developmentPaths also allows the override
        // variable, bin/ and certs/, as companionIsSearched shows.
        TunnelRuntimeSettings settings = testRuntimeSettings(m_relayHost, m_ports);
        settings.search.executableFolder = path(QStringLiteral("app"));
        settings.search.developmentPaths = true;
        return settings;
    }

    QString busyBoth() const
    {
        // The message when both ports are taken. The SOCKS port is always named first.
        return QStringLiteral("Bad state: Local proxy ports %1 and %2 are already in use. Close the older OrvexProxy "
                              "instance and try again.")
            .arg(m_ports.socks)
            .arg(m_ports.http);
    }

    // Creates missing parent folders first. The content defaults to "x" because only the file's
    // existence matters to most callers.
    void makeFile(const QString &relative, const QByteArray &content = "x")
    {
        QVERIFY(QDir().mkpath(QFileInfo(path(relative)).absolutePath()));
        QFile file(path(relative));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(content);
    }

    // Copies a companion executable from the fixture folder into a folder of the test's tree.
    void copyFixture(const QString &name, const QString &relativeFolder)
    {
        QVERIFY(QDir().mkpath(path(relativeFolder)));
        QVERIFY(QFile::copy(companionFixtureFolder() + QLatin1Char('/') + name,
                            path(relativeFolder) + QLatin1Char('/') + name));
    }

    // The runtime's upward searches for bin/ and certs/ start from the working folder set here.
    void enterFolder(const QString &relative)
    {
        QVERIFY(QDir().mkpath(path(relative)));
        QVERIFY(QDir::setCurrent(path(relative)));
    }

    // Starts a stand-in outside the runtime: "direct" from this test, or through
    // the shell stand-in that either stays ("stay") or ends at once ("leave").
    ForeignCompanion startForeign(const QString &companion, const QString &launcher, const QStringList &arguments)
    {
        // One record file per foreign companion, numbered by how many were started, so two of them
        // never share one.
        const QString record = path(QStringLiteral("foreign-%1.record").arg(m_foreign.size()));
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // Both variables point at the same record, so whichever companion runs writes there.
        environment.insert(QStringLiteral("ORVEX_CLIENT_FIXTURE_RECORD"), record);
        environment.insert(QStringLiteral("ORVEX_AGENT_FIXTURE_RECORD"), record);
        ForeignCompanion started;
        started.launcher = std::make_unique<QProcess>();
        started.launcher->setProcessEnvironment(environment);
        const QString program = companionFixtureFolder() + QLatin1Char('/') + companion;
        // Started directly, the launcher is the companion, so its own pid is the one to watch.
        if (launcher == QLatin1String("direct")) {
            started.launcher->setStandardOutputFile(QProcess::nullDevice());
            started.launcher->start(program, arguments);
            started.launcher->waitForStarted();
            started.pid = started.launcher->processId();
        } else {
            started.launcher->start(shellFixture(), QStringList{launcher, program} + arguments);
            started.launcher->waitForReadyRead(10000);
            started.pid = started.launcher->readLine().trimmed().toLongLong();
        }
        // Ready once it has recorded itself (a local proxy: once it listens).
        const bool ready = waitUntil([&] {
            const auto written = FixtureRecord::read(record);
            return written && (companion == QLatin1String("orvex-agent") || written->has(QStringLiteral("listening")));
        });
        if (!ready)
            qWarning("foreign companion did not get ready");
        // The original, which owns the launcher, stays in m_foreign. The copy returned carries
        // only the pid, so ownership never leaves the member.
        ForeignCompanion &kept = m_foreign.emplace_back(std::move(started));
        return ForeignCompanion{nullptr, kept.pid};
    }

    qint64 recordedPid(const QString &record)
    {
        std::optional<FixtureRecord> written;
        // Waits for the record with waitUntil's default limit. The result is 0 when it never
        // appears, and processAlive checks then see no process.
        waitUntil([&] {
            written = FixtureRecord::read(record);
            return written.has_value();
        });
        return written ? written->value(QStringLiteral("pid")).toLongLong() : 0;
    }

    // The switch a run that was killed while connected leaves behind.
    void leaveSwitchedStateBehind()
    {
        // Enables the switch with a controller that is destroyed without disable(), like a killed
        // run. The settings stay switched and the backup stays on disk.
        SystemProxyController earlierRun(proxySettings());
        runTask(earlierRun.enable());
        QVERIFY(QFile::exists(backupFile()));
    }

    void setUpUserSettings()
    {
        // The user's own values: proxy off, but a server and a PAC URL set. ProxyOverride and
        // AutoDetect are left absent.
        setInternetSetting(QStringLiteral("ProxyEnable"), QStringLiteral("REG_DWORD"), QStringLiteral("0"));
        setInternetSetting(QStringLiteral("ProxyServer"), QStringLiteral("REG_SZ"), QStringLiteral("corp-proxy:8080"));
        setInternetSetting(QStringLiteral("AutoConfigURL"), QStringLiteral("REG_SZ"), QStringLiteral("http://wpad/proxy.pac"));
    }

    void verifyUserSettings()
    {
        // Values read back in the registry tool's "TYPE    value" form. An empty string means the
        // value is absent, which also holds for values the switch adds.
        QCOMPARE(internetSetting(QStringLiteral("ProxyEnable")), QStringLiteral("REG_DWORD    0x0"));
        QCOMPARE(internetSetting(QStringLiteral("ProxyServer")), QStringLiteral("REG_SZ    corp-proxy:8080"));
        QCOMPARE(internetSetting(QStringLiteral("ProxyOverride")), QString());
        QCOMPARE(internetSetting(QStringLiteral("AutoConfigURL")), QStringLiteral("REG_SZ    http://wpad/proxy.pac"));
        QCOMPARE(internetSetting(QStringLiteral("AutoDetect")), QString());
        QVERIFY(!QFile::exists(backupFile()));
    }

    void verifySwitched()
    {
        // Switched state: the proxy is on and points at the local HTTP port, the PAC URL is gone
        // and AutoDetect is 0.
        QCOMPARE(internetSetting(QStringLiteral("ProxyEnable")), QStringLiteral("REG_DWORD    0x1"));
        QCOMPARE(internetSetting(QStringLiteral("ProxyServer")), QStringLiteral("REG_SZ    127.0.0.1:%1").arg(m_ports.http));
        QCOMPARE(internetSetting(QStringLiteral("AutoConfigURL")), QString());
        QCOMPARE(internetSetting(QStringLiteral("AutoDetect")), QStringLiteral("REG_DWORD    0x0"));
    }

    void verifyNothingStartsAfterDisposal(ProcessTunnelRuntime &runtime)
    {
        // After dispose(), every entry point fails with this message, and none of them touches the
        // user's settings.
        const QString closed = QStringLiteral("Bad state: OrvexProxy is shutting down.");
        QCOMPARE(failureText([&] { runTask(runtime.prepare()); }), closed);
        QCOMPARE(failureText([&] { runTask(runtime.startClient(QString(), QStringLiteral("DE"), QStringLiteral("t"))); }),
                 closed);
        QCOMPARE(failureText([&] { runTask(runtime.activateClient()); }), closed);
        QCOMPARE(failureText([&] { runTask(runtime.startContributor(QStringLiteral("t"))); }), closed);
        verifyUserSettings();
    }

private slots:
    void initTestCase()
    {
        // Restored in cleanup after enterFolder has changed it.
        m_previousFolder = QDir::currentPath();
        // Only stand-ins of this run carry this relay on their command lines.
        m_relayHost = QStringLiteral("relay-%1.test.invalid").arg(QCoreApplication::applicationPid());
    }

    void init()
    {
        m_dir = std::make_unique<QTemporaryDir>();
        QVERIFY(m_dir->isValid());
        // A new counter per test, so counts never carry over.
        m_notifications = std::make_shared<int>(0);
        m_ports = freeLocalProxyPorts();
        // The registry tool reads and writes this file instead of a real registry.
        qputenv("ORVEXPROXY_REGISTRY_FILE", path(QStringLiteral("registry.json")).toLocal8Bit());
        qputenv("ORVEXPROXY_BIN_DIR", companionFixtureFolder().toLocal8Bit());
        qputenv("ORVEX_CLIENT_FIXTURE_RECORD", clientRecord().toLocal8Bit());
        qputenv("ORVEX_AGENT_FIXTURE_RECORD", agentRecord().toLocal8Bit());
        qputenv("ORVEX_CLIENT_FIXTURE_OUTBOUND", "127.0.0.2");
        // The CA where the default upward search from work/ finds it.
        makeFile(QStringLiteral("work/certs/ca.pem"), m_ca.caPem());
        enterFolder(QStringLiteral("work"));
    }

    void cleanup()
    {
        // The companion is killed by pid first, because killing a shell launcher would not end it.
        // The launcher is killed and reaped afterwards.
        for (ForeignCompanion &foreign : m_foreign) {
            if (foreign.pid > 0)
                ::kill(static_cast<pid_t>(foreign.pid), SIGKILL);
            if (foreign.launcher) {
                foreign.launcher->kill();
                foreign.launcher->waitForFinished();
            }
        }
        m_foreign.clear();
        QDir::setCurrent(m_previousFolder);
        // Covers every variable any test sets, including the mode and message variables of single
        // tests.
        for (const char *name : {"ORVEXPROXY_REGISTRY_FILE", "ORVEXPROXY_BIN_DIR", "ORVEX_CLIENT_FIXTURE_RECORD",
                                 "ORVEX_AGENT_FIXTURE_RECORD", "ORVEX_CLIENT_FIXTURE_OUTBOUND", "ORVEX_CLIENT_FIXTURE_MODE",
                                 "ORVEX_CLIENT_FIXTURE_MESSAGE", "ORVEX_AGENT_FIXTURE_MODE", "ORVEX_AGENT_FIXTURE_MESSAGE",
                                 "ORVEX_DEVICE_TOKEN"})
            qunsetenv(name);
        // Deletes the temporary tree and with it every record, backup and registry file.
        m_dir.reset();
    }

    // --- Preparation ---------------------------------------------------------

    // The messages name the listeners' ports: {socks} and {http} stand for this test's.
    void busyPortsAreNamed_data()
    {
        // held lists the listeners the test occupies before prepare(). message names ports through
        // placeholders.
        QTest::addColumn<QStringList>("held");
        QTest::addColumn<QString>("message");
        QTest::newRow("SOCKS only") << QStringList{"socks"}
                                    << "Bad state: Local proxy port {socks} is already in use. Close the older "
                                       "OrvexProxy instance and try again.";
        QTest::newRow("HTTP only") << QStringList{"http"}
                                   << "Bad state: Local proxy port {http} is already in use. Close the older "
                                      "OrvexProxy instance and try again.";
        QTest::newRow("both, held in reverse order")
            << QStringList{"http", "socks"}
            << "Bad state: Local proxy ports {socks} and {http} are already in use. Close the older OrvexProxy "
               "instance and try again.";
    }

    void busyPortsAreNamed()
    {
        QFETCH(QStringList, held);
        QFETCH(QString, message);
        // Builds the exact expected text from this test's ports.
        const QString expected = QString(message)
                                     .replace(QStringLiteral("{socks}"), QString::number(m_ports.socks))
                                     .replace(QStringLiteral("{http}"), QString::number(m_ports.http));
        std::vector<std::unique_ptr<QTcpServer>> servers;
        for (const QString &listener : held) {
            servers.push_back(std::make_unique<QTcpServer>());
            QVERIFY(servers.back()->listen(QHostAddress(QStringLiteral("127.0.0.1")),
                                           listener == QLatin1String("socks") ? m_ports.socks : m_ports.http));
        }
        ProcessTunnelRuntime runtime(registrySwitch(), runtimeSettings());
        // prepare() and startClient() fail with the same message.
        QCOMPARE(failureText([&] { runTask(runtime.prepare()); }), expected);
        QCOMPARE(failureText([&] { runTask(runtime.startClient(QString(), QStringLiteral("DE"), QStringLiteral("t"))); }),
                 expected);
        QVERIFY(!FixtureRecord::read(clientRecord()).has_value());
        // The runtime neither closed nor took over the foreign listeners.
        for (const auto &server : servers)
            QVERIFY(server->isListening());
    }

    void freeMachinePreparesWithoutStoppingAnything()
    {
        // An agent of this run, but its shell still runs. It is not a stray, so prepare() leaves
        // it alone.
        const qint64 agent = startForeign(QStringLiteral("orvex-agent"), QStringLiteral("stay"),
                                          {QStringLiteral("-server=") + m_relayHost + QStringLiteral(":59444")}).pid;
        ProcessTunnelRuntime runtime(registrySwitch(), runtimeSettings());
        runTask(runtime.prepare());
        QVERIFY(processAlive(agent));
        // Nothing was switched, so nothing was announced.
        QCOMPARE(*m_notifications, 0);
    }

    void onlyStrayCompanionsAreStopped_data()
    {
        // The last two columns say whether the companion names this run's relay and whether
        // prepare() should stop it. Across the rows, only companions of this relay stop, and only
        // when no shell of theirs still runs.
        QTest::addColumn<QString>("companion");
        QTest::addColumn<QString>("launcher");
        QTest::addColumn<bool>("productRelay");
        QTest::addColumn<bool>("stopped");
        QTest::newRow("local proxy whose shell ended") << "orvex-client" << "leave" << true << true;
        QTest::newRow("local proxy of a program that is no shell") << "orvex-client" << "direct" << true << true;
        QTest::newRow("local proxy of a running shell") << "orvex-client" << "stay" << true << false;
        QTest::newRow("local proxy of another relay") << "orvex-client" << "direct" << false << false;
        QTest::newRow("local proxy of another relay, shell ended") << "orvex-client" << "leave" << false << false;
        QTest::newRow("agent whose shell ended") << "orvex-agent" << "leave" << true << true;
        QTest::newRow("agent of a running shell") << "orvex-agent" << "stay" << true << false;
        QTest::newRow("agent of another relay") << "orvex-agent" << "direct" << false << false;
    }

    void onlyStrayCompanionsAreStopped()
    {
        QFETCH(QString, companion);
        QFETCH(QString, launcher);
        QFETCH(bool, productRelay);
        QFETCH(bool, stopped);
        const bool client = companion == QLatin1String("orvex-client");
        // The marker is matched without regard to case.
        const QString host = productRelay ? m_relayHost.toUpper() : QStringLiteral("other-relay.example");
        const QStringList arguments = client ? QStringList{QStringLiteral("-relay=") + host + QStringLiteral(":59443"),
                                                           QStringLiteral("-listen=127.0.0.1:%1").arg(m_ports.socks),
                                                           QStringLiteral("-http-listen=127.0.0.1:%1").arg(m_ports.http)}
                                             : QStringList{QStringLiteral("-server=") + host + QStringLiteral(":59444")};
        const qint64 pid = startForeign(companion, launcher, arguments).pid;
        QVERIFY(processAlive(pid));

        ProcessTunnelRuntime runtime(registrySwitch(), runtimeSettings());
        const QString outcome = failureText([&] { runTask(runtime.prepare()); });
        if (stopped) {
            QCOMPARE(outcome, QStringLiteral("<no error>"));
            QVERIFY(waitUntil([&] { return !processAlive(pid); }));
        } else {
            // A surviving agent holds no ports, so prepare() succeeds. A surviving client makes it
            // fail on the ports.
            QCOMPARE(outcome, client ? busyBoth() : QStringLiteral("<no error>"));
            QVERIFY(processAlive(pid));
        }
    }

    void prepareRestoresALeftSwitchBeforeAnythingElse()
    {
        setUpUserSettings();
        // Leaves the settings switched and the backup on disk, as after a crash.
        leaveSwitchedStateBehind();
        verifySwitched();
        // A later step of prepare fails; the restore must already have happened.
        QTcpServer foreign;
        // Holding only the SOCKS port makes prepare() fail at its port check, after the restore.
        QVERIFY(foreign.listen(QHostAddress(QStringLiteral("127.0.0.1")), m_ports.socks));
        ProcessTunnelRuntime runtime(registrySwitch(), runtimeSettings());
        QCOMPARE(failureText([&] { runTask(runtime.prepare()); }),
                 QStringLiteral("Bad state: Local proxy port %1 is already in use. Close the older OrvexProxy instance "
                                "and try again.")
                     .arg(m_ports.socks));
        // The restore happened even though prepare() failed.
        verifyUserSettings();
    }

    void unreadableBackupEndsPrepareBeforeTheCleanups()
    {
        // "[]" is no valid backup, so the restore step throws FormatError.
        makeFile(QStringLiteral("local/OrvexProxy/proxy-backup.json"), "[]");
        const qint64 stray = startForeign(QStringLiteral("orvex-agent"), QStringLiteral("leave"),
                                          {QStringLiteral("-server=") + m_relayHost + QStringLiteral(":59444")}).pid;
        ProcessTunnelRuntime runtime(registrySwitch(), runtimeSettings());
        QVERIFY_THROWS_EXCEPTION(FormatError, runTask(runtime.prepare()));
        // prepare() ended before stopping strays: the stray agent still runs and the unreadable
        // backup is kept.
        QVERIFY(processAlive(stray));
        QVERIFY(QFile::exists(backupFile()));
    }

    // --- Finding the companions ----------------------------------------------

    void companionIsSearched_data()
    {
        QTest::addColumn<bool>("developmentPaths");
        QTest::addColumn<QString>("binDir");        // "<unset>" leaves the variable unset
        QTest::addColumn<QStringList>("agentsAt");  // folders that hold the agent
        QTest::addColumn<QString>("workingFolder");
        QTest::addColumn<QString>("foundIn");       // empty: not found
        // Override, then beside the app, then bin/. A missing or empty override falls through to
        // the next place.
        QTest::newRow("override folder") << true << "override" << QStringList{"override", "app"} << "work" << "override";
        QTest::newRow("beside the app before bin") << true << "<unset>" << QStringList{"app", "work/bin"} << "work"
                                                   << "app";
        QTest::newRow("override without the file, bin two levels up")
            << true << "override" << QStringList{"work/bin"} << "work/a/b" << "work/bin";
        QTest::newRow("override set but empty") << true << "" << QStringList{"work/bin"} << "work/a" << "work/bin";
        // From work/a/b/c/d/e, the folders searched upward are e, d, c, b, a and work, so work is
        // the sixth and its bin/ is found. One level deeper, work is the seventh, and the agent is
        // not found.
        QTest::newRow("unset, bin in the sixth folder")
            << true << "<unset>" << QStringList{"work/bin"} << "work/a/b/c/d/e" << "work/bin";
        QTest::newRow("unset, bin above the sixth folder")
            << true << "<unset>" << QStringList{"work/bin"} << "work/a/b/c/d/e/f" << "";
        QTest::newRow("nowhere") << true << "override" << QStringList{} << "work" << "";
        // A release runs only what lies beside it, whatever the variable or the folders say.
        QTest::newRow("release: beside the app") << false << "override" << QStringList{"override", "app"} << "work"
                                                 << "app";
        // With developmentPaths false, only app/ is searched, so the override and bin/ copies are
        // ignored.
        QTest::newRow("release: not from the override or bin")
            << false << "override" << QStringList{"override", "work/bin"} << "work/a" << "";
    }

    void companionIsSearched()
    {
        QFETCH(bool, developmentPaths);
        QFETCH(QString, binDir);
        QFETCH(QStringList, agentsAt);
        QFETCH(QString, workingFolder);
        QFETCH(QString, foundIn);
        // The override folder always exists, so only whether it holds the agent differs between
        // rows.
        QVERIFY(QDir().mkpath(path(QStringLiteral("override"))));
        // "<unset>" removes the variable. "" sets it to an empty value, which the rows expect to
        // behave like unset.
        if (binDir == QLatin1String("<unset>"))
            qunsetenv("ORVEXPROXY_BIN_DIR");
        else
            qputenv("ORVEXPROXY_BIN_DIR", binDir.isEmpty() ? QByteArray() : path(binDir).toLocal8Bit());
        for (const QString &folder : agentsAt)
            copyFixture(QStringLiteral("orvex-agent"), folder);
        // The CA beside the app and the working folder, so only the agent's search decides.
        makeFile(QStringLiteral("app/ca.pem"));
        makeFile(workingFolder + QStringLiteral("/certs/ca.pem"));
        enterFolder(workingFolder);

        TunnelRuntimeSettings settings = runtimeSettings();
        settings.search.developmentPaths = developmentPaths;
        ProcessTunnelRuntime runtime(registrySwitch(), settings);
        const QString outcome = failureText([&] { runTask(runtime.startContributor(QStringLiteral("t"))); });
        if (!foundIn.isEmpty()) {
            QCOMPARE(outcome, QStringLiteral("<no error>"));
            QCOMPARE(QFileInfo(FixtureRecord::read(agentRecord())->value(QStringLiteral("program"))).canonicalFilePath(),
                     QFileInfo(path(foundIn + QStringLiteral("/orvex-agent"))).canonicalFilePath());
        } else if (developmentPaths) {
            QCOMPARE(outcome, QStringLiteral("Bad state: orvex-agent was not found beside the app or in bin/."));
        } else {
            QCOMPARE(outcome, QStringLiteral("Bad state: orvex-agent was not found beside the app."));
        }
        // Disposal stops the agent that a successful search started.
        runTask(runtime.dispose());
    }

    void localProxyNotFoundIsNamed()
    {
        // Points the override at work/, which holds no client. app/ holds none either, so nothing
        // is found.
        qputenv("ORVEXPROXY_BIN_DIR", path(QStringLiteral("work")).toLocal8Bit());
        ProcessTunnelRuntime runtime(registrySwitch(), runtimeSettings());
        QCOMPARE(failureText([&] { runTask(runtime.startClient(QString(), QStringLiteral("DE"), QStringLiteral("t"))); }),
                 QStringLiteral("Bad state: orvex-client was not found beside the app or in bin/."));
    }

    void certificateIsSearched_data()
    {
        QTest::addColumn<bool>("developmentPaths");
        QTest::addColumn<QStringList>("certsAt");   // "app" for the app's folder, else folders holding certs/ca.pem
        QTest::addColumn<QString>("workingFolder");
        QTest::addColumn<QString>("foundIn");       // empty: not found
        // walk/ is a sibling of work/, so the CA that init put in work/certs is never on the
        // upward path. walk/a/b/c/d/e makes walk the sixth folder.
        QTest::newRow("beside the app before certs") << true << QStringList{"app", "walk"} << "walk/a" << "app";
        QTest::newRow("two levels up") << true << QStringList{"walk"} << "walk/a/b" << "walk";
        QTest::newRow("sixth folder") << true << QStringList{"walk"} << "walk/a/b/c/d/e" << "walk";
        QTest::newRow("above the sixth folder") << true << QStringList{"walk"} << "walk/a/b/c/d/e/f" << "";
        QTest::newRow("nowhere") << true << QStringList{} << "walk/a" << "";
        QTest::newRow("release: beside the app") << false << QStringList{"app", "walk"} << "walk/a" << "app";
        QTest::newRow("release: not from certs") << false << QStringList{"walk"} << "walk/a" << "";
    }

    void certificateIsSearched()
    {
        QFETCH(bool, developmentPaths);
        QFETCH(QStringList, certsAt);
        QFETCH(QString, workingFolder);
        QFETCH(QString, foundIn);
        // "app" means app/ca.pem. Any other folder means its certs/ca.pem.
        const auto certificateIn = [](const QString &folder) {
            return folder == QLatin1String("app") ? QStringLiteral("app/ca.pem") : folder + QStringLiteral("/certs/ca.pem");
        };
        for (const QString &folder : certsAt)
            makeFile(certificateIn(folder));
        // The agent beside the app, where a release finds it, so only the CA's search decides.
        copyFixture(QStringLiteral("orvex-agent"), QStringLiteral("app"));
        enterFolder(workingFolder);
        TunnelRuntimeSettings settings = runtimeSettings();
        settings.search.developmentPaths = developmentPaths;
        ProcessTunnelRuntime runtime(registrySwitch(), settings);
        const QString outcome = failureText([&] { runTask(runtime.startContributor(QStringLiteral("t"))); });
        if (!foundIn.isEmpty()) {
            QCOMPARE(outcome, QStringLiteral("<no error>"));
            // The agent's second argument is "-ca=<path>". mid(4) drops the "-ca=" prefix.
            const QStringList arguments = FixtureRecord::read(agentRecord())->values(QStringLiteral("arg"));
            QCOMPARE(QFileInfo(arguments.value(1).mid(4)).canonicalFilePath(),
                     QFileInfo(path(certificateIn(foundIn))).canonicalFilePath());
        } else if (developmentPaths) {
            QCOMPARE(outcome, QStringLiteral("Bad state: ca.pem was not found beside the app or in certs/."));
        } else {
            QCOMPARE(outcome, QStringLiteral("Bad state: ca.pem was not found beside the app."));
        }
        runTask(runtime.dispose());
    }

    // --- Local proxy ------------------------------------------------------------

    void startPassesArgumentsAndToken_data()
    {
        QTest::addColumn<QString>("city");
        QTest::addColumn<QString>("country");
        QTest::addColumn<QStringList>("tail");
        // The country is upper-cased. The city follows it, and is passed only when it is not
        // empty.
        QTest::newRow("with city, country in lower case")
            << "Zürich Altstadt" << "ch" << QStringList{QStringLiteral("-country=CH"), QStringLiteral("-city=Zürich Altstadt")};
        QTest::newRow("without city") << "" << "De" << QStringList{QStringLiteral("-country=DE")};
    }

    void startPassesArgumentsAndToken()
    {
        QFETCH(QString, city);
        QFETCH(QString, country);
        QFETCH(QStringList, tail);
        setUpUserSettings();
        // An inherited device token must not reach the companion. The recorded token is the one
        // passed to startClient().
        qputenv("ORVEX_DEVICE_TOKEN", "inherited-token");
        ProcessTunnelRuntime runtime(registrySwitch(), runtimeSettings());
        QSignalSpy changes(&runtime, &TunnelRuntime::changed);
        runTask(runtime.startClient(city, country, QStringLiteral("consumer-token")));

        // The stand-in writes its record once it listens, which the start may see first.
        std::optional<FixtureRecord> record;
        // Assigns the record inside the predicate, so it is kept once read.
        QVERIFY(waitUntil([&] { return (record = FixtureRecord::read(clientRecord())).has_value(); }));
        const QString caFile = QFileInfo(path(QStringLiteral("work/certs/ca.pem"))).absoluteFilePath();
        // The fixed arguments come in this order, with an absolute CA path, followed by the row's
        // tail.
        QCOMPARE(record->values(QStringLiteral("arg")),
                 QStringList({QStringLiteral("-relay=") + m_relayHost + QStringLiteral(":59443"),
                              QStringLiteral("-listen=127.0.0.1:%1").arg(m_ports.socks),
                              QStringLiteral("-http-listen=127.0.0.1:%1").arg(m_ports.http),
                              QStringLiteral("-ca=") + caFile})
                     + tail);
        QCOMPARE(record->value(QStringLiteral("token")), QStringLiteral("consumer-token"));

        // Started but not in use: nothing announced, the user's proxy untouched.
        deliverQueued();
        QCOMPARE(changes.count(), 0);
        QVERIFY(!runtime.clientRunning());
        verifyUserSettings();
        runTask(runtime.dispose());
    }

    // The probe intervals are only the upper bound: the local proxy's report
    // that it listens is probed at once. With intervals of an hour, a start
    // that waited for them would not end within the run's limit.
    void readinessFollowsTheLocalProxysReport()
    {
        TunnelRuntimeSettings settings = runtimeSettings();
        // Hour-long pauses and limits. The 20 s limit given to runTask fails the test if the start
        // waits for them.
        settings.durations.clientExitPoll = 1h;
        settings.durations.clientReadyPause = 1h;
        settings.durations.clientReadyLimit = 3h;
        ProcessTunnelRuntime runtime(registrySwitch(), settings);
        runTask(runtime.startClient(QString(), QStringLiteral("DE"), QStringLiteral("t")), 20s);
        // The local proxy really was started.
        QVERIFY(recordedPid(clientRecord()) > 0);
        runTask(runtime.dispose());
    }

    // The switch reads the user's values while the exit is checked; a start
    // that is stopped without activation puts nothing back, so a change the
    // user made meanwhile stays.
    void startReadsAheadAndAStopWithoutActivationPutsNothingBack()
    {
        setUpUserSettings();
        QVERIFY(QDir().mkpath(path(QStringLiteral("wrapper"))));
        // Every registry call is recorded by the wrapper, so the test can see when the read-ahead
        // has finished.
        RegistryToolWrapper wrapper(path(QStringLiteral("wrapper")));
        ProcessTunnelRuntime runtime(registrySwitch(wrapper), runtimeSettings());
        runTask(runtime.startClient(QString(), QStringLiteral("DE"), QStringLiteral("t")));
        // The last of the five values read.
        QVERIFY(waitUntil([&] {
            const QList<RegistryToolWrapper::Call> calls = wrapper.calls();
            return std::any_of(calls.cbegin(), calls.cend(), [](const RegistryToolWrapper::Call &call) {
                // Argument 0 is the tool's verb and argument 3 the value's name, read the same way
                // as in the release filters below.
                return call.arguments.value(0) == QLatin1String("query") && call.arguments.value(3) == QLatin1String("AutoDetect");
            });
        }));
        // Reading ahead changed nothing.
        verifyUserSettings();
        // A change the user makes after the read-ahead.
        setInternetSetting(QStringLiteral("ProxyServer"), QStringLiteral("REG_SZ"), QStringLiteral("edited-by-user:3128"));

        runTask(runtime.stopClient());
        // The user's later edit survives, no backup was written and nothing was announced.
        QCOMPARE(internetSetting(QStringLiteral("ProxyServer")), QStringLiteral("REG_SZ    edited-by-user:3128"));
        QVERIFY(!QFile::exists(backupFile()));
        QCOMPARE(*m_notifications, 0);
        runTask(runtime.dispose());
    }

    // --- Both companions ---------------------------------------------------------

    void secondStartKeepsTheRunningCompanion_data()
    {
        QTest::addColumn<QString>("companion");
        QTest::newRow("local proxy") << "orvex-client";
        QTest::newRow("sharing agent") << "orvex-agent";
    }

    void secondStartKeepsTheRunningCompanion()
    {
        QFETCH(QString, companion);
        const bool client = companion == QLatin1String("orvex-client");
        const QString record = client ? clientRecord() : agentRecord();
        ProcessTunnelRuntime runtime(registrySwitch(), runtimeSettings());
        // Starts the same companion again. The local proxy gets a different city each time.
        const auto start = [&](const QString &city) {
            runTask(client ? runtime.startClient(city, QStringLiteral("FR"), QStringLiteral("t"))
                           : runtime.startContributor(QStringLiteral("t")));
        };
        start(QStringLiteral("Paris"));
        const qint64 first = recordedPid(record);
        // Removed so that a second launch would write a new record. Its absence after the second
        // start shows that no new process was started.
        QVERIFY(QFile::remove(record));
        start(QStringLiteral("Lyon"));
        QVERIFY(!QFile::exists(record));
        // The first process still runs, even though the second start asked for a different city.
        QVERIFY(processAlive(first));

        // A stop ends the one that runs and announces it.
        QSignalSpy changes(&runtime, &TunnelRuntime::changed);
        runTask(client ? runtime.stopClient() : runtime.stopContributor());
        QVERIFY(!processAlive(first));
        QVERIFY(!(client ? runtime.clientRunning() : runtime.contributorRunning()));
        QVERIFY(waitUntil([&] { return changes.count() >= 1; }));
        runTask(runtime.dispose());
    }

    void failedStartsExplainThemselves_data()
    {
        QTest::addColumn<QString>("companion");
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QByteArray>("errorOutput");
        QTest::addColumn<QString>("message");
        // The message for a bind failure of the local proxy, whatever the rest of the output says.
        const QString closeOlder = QStringLiteral("Bad state: OrvexProxy could not open its local proxy ports. Close "
                                                  "the older OrvexProxy instance and try again.");
        // Far more than the runtime keeps, and more than a pipe holds, so it
        // arrives in several pieces: only the end explains the failure.
        QByteArray chatter;
        // Builds more than 100000 bytes of ordinary lines, followed by the line that matters in
        // each row.
        for (int line = 0; chatter.size() < 100000; ++line)
            chatter += "starting worker " + QByteArray::number(line) + " of the tunnel\n";

        // "BIND" in capitals and \r\n line ends still count as a bind failure.
        QTest::newRow("local proxy: bind in any case")
            << "orvex-client" << "exit-with-error"
            << QByteArray("starting\r\nlisten tcp 127.0.0.1:1081: BIND: address already in use\n") << closeOlder;
        QTest::newRow("local proxy: bind after long output")
            << "orvex-client" << "exit-with-error" << chatter + "listen tcp 127.0.0.1:1081: bind: address already in use\n"
            << closeOlder;
        // The last non-blank line, trimmed, is quoted. The earlier line about binding is ignored.
        QTest::newRow("local proxy: last line counts")
            << "orvex-client" << "exit-with-error" << QByteArray("bind warning first\n\n   tunnel refused by relay   \r\n\r\n")
            << "Bad state: OrvexProxy client could not start: tunnel refused by relay";
        QTest::newRow("local proxy: last line after long output")
            << "orvex-client" << "exit-with-error" << chatter + "tunnel refused by relay\n"
            << "Bad state: OrvexProxy client could not start: tunnel refused by relay";
        QTest::newRow("local proxy: without line end")
            << "orvex-client" << "exit-with-error" << QByteArray("certificate unknown")
            << "Bad state: OrvexProxy client could not start: certificate unknown";
        QTest::newRow("local proxy: silent exit") << "orvex-client" << "exit-silently" << QByteArray()
                                                  << "Bad state: OrvexProxy client stopped before it was ready.";
        // Error output of only blanks counts as a silent exit.
        QTest::newRow("local proxy: blank error output")
            << "orvex-client" << "exit-with-error" << QByteArray(" \r\n \n")
            << "Bad state: OrvexProxy client stopped before it was ready.";
        // In "socks-only" mode, the HTTP port never listens, so the start fails once
        // clientReadyLimit has passed.
        QTest::newRow("local proxy: never listens on its HTTP port")
            << "orvex-client" << "socks-only" << QByteArray() << "Bad state: OrvexProxy local proxy did not become ready.";
        QTest::newRow("agent: one line")
            << "orvex-agent" << "exit-with-error" << QByteArray("  dial tcp relay:59444: connection refused  \n")
            << "Bad state: OrvexProxy sharing could not start: dial tcp relay:59444: connection refused";
        QTest::newRow("agent: last of several lines, no final line end")
            << "orvex-agent" << "exit-with-error" << QByteArray("connecting\r\n\r\ncertificate signed by unknown authority")
            << "Bad state: OrvexProxy sharing could not start: certificate signed by unknown authority";
        QTest::newRow("agent: last line after long output")
            << "orvex-agent" << "exit-with-error" << chatter + "certificate signed by unknown authority\n"
            << "Bad state: OrvexProxy sharing could not start: certificate signed by unknown authority";
        QTest::newRow("agent: silent exit")
            << "orvex-agent" << "exit-silently" << QByteArray()
            << "Bad state: OrvexProxy sharing stopped before the relay confirmed readiness.";
    }

    void failedStartsExplainThemselves()
    {
        QFETCH(QString, companion);
        QFETCH(QString, mode);
        QFETCH(QByteArray, errorOutput);
        QFETCH(QString, message);
        const bool client = companion == QLatin1String("orvex-client");
        qputenv(client ? "ORVEX_CLIENT_FIXTURE_MODE" : "ORVEX_AGENT_FIXTURE_MODE", mode.toLocal8Bit());
        qputenv(client ? "ORVEX_CLIENT_FIXTURE_MESSAGE" : "ORVEX_AGENT_FIXTURE_MESSAGE", errorOutput);
        TunnelRuntimeSettings settings = runtimeSettings();
        settings.durations.clientReadyLimit = 400ms;
        ProcessTunnelRuntime runtime(registrySwitch(), settings);
        QSignalSpy changes(&runtime, &TunnelRuntime::changed);
        QCOMPARE(failureText([&] {
                     runTask(client ? runtime.startClient(QString(), QStringLiteral("DE"), QStringLiteral("t"))
                                    : runtime.startContributor(QStringLiteral("t")));
                 }),
                 message);
        QVERIFY(!runtime.clientRunning());
        QVERIFY(!runtime.contributorRunning());
        // The process of a failed start does not stay behind.
        const qint64 pid = recordedPid(client ? clientRecord() : agentRecord());
        QVERIFY(waitUntil([&] { return !processAlive(pid); }));
        // After a failed start, there is nothing to activate.
        QCOMPARE(failureText([&] { runTask(runtime.activateClient()); }), QStringLiteral("Bad state: OrvexProxy is not connected."));
        deliverQueued();
        // A failed start announces nothing.
        QCOMPARE(changes.count(), 0);
    }

    void connectionLifecycle()
    {
        TestHttpServer echo(m_ca.issueServerIdentity());
        // The echo server answers with the address it sees as the peer, which is how
        // detectExitAddress learns the exit address.
        echo.setHandler([](const RecordedRequest &request) {
            ScriptedResponse response;
            response.headers = {{"Content-Type", "text/plain"}};
            response.body = request.peerAddress.toString().toUtf8() + "\n";
            return response;
        });
        TunnelRuntimeSettings settings = runtimeSettings();
        // The runtime asks this server, and trusts the test CA for it in addition to its usual
        // roots.
        settings.addressEchoUrl = QUrl(echo.baseUrl());
        settings.extraEchoRoots = HttpClient::certificatesFromPem(m_ca.caPem());
        setUpUserSettings();
        ProcessTunnelRuntime runtime(registrySwitch(), settings);
        QSignalSpy changes(&runtime, &TunnelRuntime::changed);

        // Detecting the exit address needs a started local proxy.
        QCOMPARE(failureText([&] { runTask(runtime.detectExitAddress()); }), QStringLiteral("Bad state: OrvexProxy is not connected."));
        runTask(runtime.startClient(QString(), QStringLiteral("DE"), QStringLiteral("t")));
        const qint64 pid = recordedPid(clientRecord());
        // Through the local proxy before the user's proxy points at it.
        QCOMPARE(runTask(runtime.detectExitAddress()), QStringLiteral("127.0.0.2"));
        // Detection did not switch the user's proxy.
        QCOMPARE(internetSetting(QStringLiteral("ProxyServer")), QStringLiteral("REG_SZ    corp-proxy:8080"));

        runTask(runtime.activateClient());
        QVERIFY(runtime.clientRunning());
        verifySwitched();
        // Activation announces exactly once.
        QVERIFY(waitUntil([&] { return changes.count() == 1; }));

        runTask(runtime.stopClient());
        QVERIFY(!runtime.clientRunning());
        // The stop ended the process and put the user's values back.
        QVERIFY(!processAlive(pid));
        verifyUserSettings();
        // The stop and the end of the watched process each announce.
        QVERIFY(waitUntil([&] { return changes.count() >= 2; }));
        runTask(runtime.dispose());
    }

    void crashWhileActiveRestoresAndAnnouncesOnce()
    {
        setUpUserSettings();
        ProcessTunnelRuntime runtime(registrySwitch(), runtimeSettings());
        runTask(runtime.startClient(QString(), QStringLiteral("DE"), QStringLiteral("t")));
        runTask(runtime.activateClient());
        verifySwitched();
        const qint64 pid = recordedPid(clientRecord());
        QVERIFY(processAlive(pid));
        // The activation's announcement, queued before the spy was made.
        QSignalSpy changes(&runtime, &TunnelRuntime::changed);
        // Waits for the activation's announcement, then clears it, so only the crash is counted.
        QVERIFY(waitUntil([&] { return changes.count() == 1; }));
        changes.clear();

        ::kill(static_cast<pid_t>(pid), SIGKILL);
        // The runtime notices the killed process, restores the settings and no longer counts the
        // client as running.
        QVERIFY(waitUntil([&] { return changes.count() >= 1; }));
        QVERIFY(!runtime.clientRunning());
        verifyUserSettings();
        deliverQueued();
        // Exactly one announcement, although both the exit and the restore happened.
        QCOMPARE(changes.count(), 1);
        runTask(runtime.dispose());
    }

    void stopWithNothingRunningRestoresAPendingBackup()
    {
        setUpUserSettings();
        leaveSwitchedStateBehind();
        ProcessTunnelRuntime runtime(registrySwitch(), runtimeSettings());
        QSignalSpy changes(&runtime, &TunnelRuntime::changed);
        // With nothing running, a stop still restores a backup left by an earlier run, and
        // announces it once.
        runTask(runtime.stopClient());
        verifyUserSettings();
        QVERIFY(waitUntil([&] { return changes.count() == 1; }));
        runTask(runtime.dispose());
    }

    void stubbornProxyIsKilled()
    {
        qputenv("ORVEX_CLIENT_FIXTURE_MODE", "ignore-termination");
        ProcessTunnelRuntime runtime(registrySwitch(), runtimeSettings());
        runTask(runtime.startClient(QString(), QStringLiteral("DE"), QStringLiteral("t")));
        const qint64 pid = recordedPid(clientRecord());
        QVERIFY2(ignoresTermination(pid), "the stand-in should ignore the termination request");
        runTask(runtime.stopClient());
        QVERIFY(!processAlive(pid));
        runTask(runtime.dispose());
    }

    // --- Sharing agent -------------------------------------------------------------

    void agentReportsAreFollowedForItsWholeLife()
    {
        ProcessTunnelRuntime runtime(registrySwitch(), runtimeSettings());
        QSignalSpy changes(&runtime, &TunnelRuntime::changed);
        runTask(runtime.startContributor(QStringLiteral("contributor-token")));
        QVERIFY(runtime.contributorRunning());
        const std::optional<FixtureRecord> record = FixtureRecord::read(agentRecord());
        QVERIFY(record.has_value());
        const QString caFile = QFileInfo(path(QStringLiteral("work/certs/ca.pem"))).absoluteFilePath();
        // The agent's fixed arguments: relay, absolute CA path, allowed ports 80 and 443, a
        // connection limit of 0, and acceptance of sharing.
        QCOMPARE(record->values(QStringLiteral("arg")),
                 QStringList({QStringLiteral("-server=") + m_relayHost + QStringLiteral(":59444"),
                              QStringLiteral("-ca=") + caFile, QStringLiteral("-allowed-ports=80,443"),
                              QStringLiteral("-max-connections=0"), QStringLiteral("-accept-sharing")}));
        QCOMPARE(record->value(QStringLiteral("token")), QStringLiteral("contributor-token"));
        // The start announces once.
        QVERIFY(waitUntil([&] { return changes.count() == 1; }));

        const auto pid = static_cast<pid_t>(record->value(QStringLiteral("pid")).toLongLong());
        const QList<std::pair<int, bool>> reports{{SIGUSR1, false}, {SIGUSR2, true}, {SIGHUP, false}, {SIGUSR2, true}};
        int expected = 1;
        for (const auto &[signal, sharing] : reports) {
            ::kill(pid, signal);
            ++expected;
            QVERIFY(waitUntil([&] { return changes.count() == expected; }));
            QCOMPARE(runtime.contributorRunning(), sharing);
        }

        // The agent ends on its own while sharing.
        ::kill(pid, SIGTERM);
        // Its end adds exactly one announcement and clears contributorRunning.
        QVERIFY(waitUntil([&] { return changes.count() == expected + 1; }));
        QVERIFY(!runtime.contributorRunning());
        deliverQueued();
        QCOMPARE(changes.count(), expected + 1);
        runTask(runtime.dispose());
    }

    void readinessOnStandardOutputIsNotSeen()
    {
        qputenv("ORVEX_AGENT_FIXTURE_MODE", "stdout-only");
        TunnelRuntimeSettings settings = runtimeSettings();
        settings.durations.contributorReadyLimit = 300ms;
        ProcessTunnelRuntime runtime(registrySwitch(), settings);
        QVERIFY_THROWS_EXCEPTION(TimeoutError, runTask(runtime.startContributor(QStringLiteral("t"))));
        QVERIFY(!runtime.contributorRunning());
        const qint64 pid = recordedPid(agentRecord());
        // The timed-out agent is stopped, not left behind.
        QVERIFY(waitUntil([&] { return !processAlive(pid); }));
    }

    // --- Disposal ------------------------------------------------------------------

    void disposeStopsEverythingAndClosesTheEvents()
    {
        setUpUserSettings();
        ProcessTunnelRuntime runtime(registrySwitch(), runtimeSettings());
        runTask(runtime.startContributor(QStringLiteral("t")));
        runTask(runtime.startClient(QString(), QStringLiteral("DE"), QStringLiteral("t")));
        runTask(runtime.activateClient());
        const qint64 client = recordedPid(clientRecord());
        const qint64 agent = recordedPid(agentRecord());
        // Made after the starts, so it counts only disposal and later events.
        QSignalSpy changes(&runtime, &TunnelRuntime::changed);

        runTask(runtime.dispose());
        QVERIFY(!processAlive(client));
        QVERIFY(!processAlive(agent));
        QVERIFY(!runtime.clientRunning());
        QVERIFY(!runtime.contributorRunning());
        verifyUserSettings();
        deliverQueued();
        // Whatever dispose() announced itself.
        const int afterDispose = changes.count();

        // Nothing is announced once the events are closed.
        runTask(runtime.stopClient());
        runTask(runtime.stopContributor());
        deliverQueued();
        QCOMPARE(changes.count(), afterDispose);
        verifyNothingStartsAfterDisposal(runtime);
    }

    void disposalDuringAnOperationEndsIt_data()
    {
        QTest::addColumn<QString>("phase");
        // Each row names the point at which dispose() interrupts an operation in progress.
        QTest::newRow("local proxy preparing its ports") << "ports";
        QTest::newRow("exit check") << "exit check";
        QTest::newRow("sharing agent starting") << "agent";
        QTest::newRow("switch being made") << "activation";
    }

    void disposalDuringAnOperationEndsIt()
    {
        QFETCH(QString, phase);
        setUpUserSettings();
        TestHttpServer echo(m_ca.issueServerIdentity());
        // The echo server never answers, so the exit check hangs until disposal.
        ScriptedResponse stalled;
        stalled.stall = true;
        echo.respondWith(stalled);
        TunnelRuntimeSettings settings = runtimeSettings();
        settings.addressEchoUrl = QUrl(echo.baseUrl());
        settings.extraEchoRoots = HttpClient::certificatesFromPem(m_ca.caPem());
        QVERIFY(QDir().mkpath(path(QStringLiteral("wrapper"))));
        RegistryToolWrapper wrapper(path(QStringLiteral("wrapper")));
        SystemProxySettings proxy = proxySettings();
        // Only the activation row holds registry calls. The other rows use the registry tool
        // unwrapped.
        if (phase == QLatin1String("activation"))
            proxy.registryProgram = wrapper.program();
        // Reports on the wrong stream: the agent's start keeps waiting.
        qputenv("ORVEX_AGENT_FIXTURE_MODE", "stdout-only");
        ProcessTunnelRuntime runtime(registrySwitch(proxy), settings);

        // Picks the operation for the row. For "exit check", a coroutine awaits detection and then
        // activation.
        QCoro::Task<> operation = [&]() -> QCoro::Task<> {
            if (phase == QLatin1String("ports"))
                return runtime.startClient(QString(), QStringLiteral("DE"), QStringLiteral("t"));
            if (phase == QLatin1String("agent"))
                return runtime.startContributor(QStringLiteral("t"));
            if (phase == QLatin1String("activation")) {
                // The start completes first. Then the gate closes, so the activation's registry
                // calls are held.
                runTask(runtime.startClient(QString(), QStringLiteral("DE"), QStringLiteral("t")));
                wrapper.closeGate();
                return runtime.activateClient();
            }
            runTask(runtime.startClient(QString(), QStringLiteral("DE"), QStringLiteral("t")));
            // The inner coroutine takes the runtime by reference, so it must not outlive the test.
            return [](ProcessTunnelRuntime &running) -> QCoro::Task<> {
                co_await running.detectExitAddress();
                co_await running.activateClient();
            }(runtime);
        }();
        // Each branch waits until the operation has reached its phase. "ports" expects the client
        // not to be launched yet.
        if (phase == QLatin1String("ports"))
            QVERIFY(!QFile::exists(clientRecord()));
        else if (phase == QLatin1String("agent"))
            QVERIFY(waitUntil([&] { return QFile::exists(agentRecord()); }));
        else if (phase == QLatin1String("activation"))
            QVERIFY(wrapper.releaseUntil([](const QStringList &arguments) {
                return arguments.value(0) + u' ' + arguments.value(3) == QLatin1String("add ProxyEnable");
            }) > 0);
        else
            QVERIFY(waitUntil([&] { return !echo.requests().isEmpty(); }));

        // Disposal starts while the operation is still running.
        QCoro::Task<> disposal = runtime.dispose();
        // Disposal waits for the switch under way before it restores.
        drainEvents(20ms);
        // Frees the held write, so the switch under way can finish before disposal restores.
        wrapper.openGate();
        runTask(std::move(disposal));
        // The interrupted operation must end with an error, whatever its phase.
        const QString outcome = failureText([&] { runTask(std::move(operation)); });
        QVERIFY2(outcome != QLatin1String("<no error>"), qPrintable(outcome));
        // Any companion that was launched must be gone.
        for (const QString &record : {clientRecord(), agentRecord()}) {
            if (QFile::exists(record))
                QVERIFY(waitUntil([&] { return !processAlive(recordedPid(record)); }));
        }
        QVERIFY(!runtime.clientRunning());
        QVERIFY(!runtime.contributorRunning());
        verifyUserSettings();
        verifyNothingStartsAfterDisposal(runtime);
    }

    void localProxyEndingDuringTheSwitch_data()
    {
        // heldCall is the registry call held when the local proxy is killed. undoRefused makes the
        // undo of the switch fail.
        QTest::addColumn<QString>("heldCall");
        QTest::addColumn<bool>("undoRefused");
        QTest::newRow("while the values are read") << "query ProxyServer" << false;
        QTest::newRow("while the switch is written") << "add ProxyEnable" << false;
        QTest::newRow("while the switch is written, undo refused") << "add ProxyEnable" << true;
    }

    void localProxyEndingDuringTheSwitch()
    {
        QFETCH(QString, heldCall);
        QFETCH(bool, undoRefused);
        setUpUserSettings();
        QVERIFY(QDir().mkpath(path(QStringLiteral("wrapper"))));
        RegistryToolWrapper wrapper(path(QStringLiteral("wrapper")));
        ProcessTunnelRuntime runtime(registrySwitch(wrapper), runtimeSettings());
        // Held from the first call: the values are read ahead from the end of the start on.
        wrapper.closeGate();
        runTask(runtime.startClient(QString(), QStringLiteral("DE"), QStringLiteral("t")));
        const qint64 pid = recordedPid(clientRecord());

        // Starts the activation without waiting for it, so its registry calls can be held.
        QCoro::Task<> activation = runtime.activateClient();
        // Releases calls until the row's call is reached, which then stays held.
        QVERIFY(wrapper.releaseUntil([&](const QStringList &arguments) {
            return arguments.value(0) + u' ' + arguments.value(3) == heldCall;
        }) > 0);
        ::kill(static_cast<pid_t>(pid), SIGKILL);
        // The runtime notices the exit while the registry call is still held.
        QVERIFY(waitUntil([&] { return !processAlive(pid); }));
        // Lets the runtime handle the exit while the call is still held.
        drainEvents(100ms);
        if (undoRefused)
            wrapper.refuseWritesOf(QStringLiteral("AutoConfigURL"));
        wrapper.openGate();

        // The activation fails because the local proxy is gone.
        QCOMPARE(failureText([&] { runTask(std::move(activation)); }), QStringLiteral("Bad state: OrvexProxy is not connected."));
        QVERIFY(!runtime.clientRunning());
        if (undoRefused) {
            // The saved values survive the refused undo and go back at the end.
            wrapper.refuseNothing();
            // With writes allowed again, dispose() restores the values that were kept.
            runTask(runtime.dispose());
            verifyUserSettings();
            return;
        }
        verifyUserSettings();

        // The next connection saves the user's own values, so its end puts them back.
        QVERIFY(QFile::remove(clientRecord()));
        runTask(runtime.startClient(QString(), QStringLiteral("DE"), QStringLiteral("t")));
        runTask(runtime.activateClient());
        // The new activation works from the user's own values. Its dispose() puts them back, not a
        // mix with the interrupted switch.
        verifySwitched();
        runTask(runtime.dispose());
        verifyUserSettings();
    }

    // Whoever destroys the runtime without disposing of it leaves no companion behind.
    void destroyingTheRuntimeEndsTheCompanions()
    {
        auto runtime = std::make_unique<ProcessTunnelRuntime>(registrySwitch(), runtimeSettings());
        runTask(runtime->startContributor(QStringLiteral("t")));
        runTask(runtime->startClient(QString(), QStringLiteral("DE"), QStringLiteral("t")));
        const qint64 client = recordedPid(clientRecord());
        const qint64 agent = recordedPid(agentRecord());
        QVERIFY(processAlive(client));
        QVERIFY(processAlive(agent));

        // Destroys the runtime without dispose(). Its destructor must still end both companions.
        runtime.reset();
        QVERIFY(waitUntil([&] { return !processAlive(client) && !processAlive(agent); }));
    }

    void companionsEndWithAKilledOwner()
    {
        setUpUserSettings();
        QProcess owner;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // The owner's LOCALAPPDATA is this test's local/ folder, so its backup lands where
        // proxySettings() looks.
        environment.insert(QStringLiteral("LOCALAPPDATA"), path(QStringLiteral("local")));
        owner.setProcessEnvironment(environment);
        // The fixture program runs a runtime with this relay and these ports, and prints "ready"
        // once both companions run and the switch is made.
        owner.start(QStringLiteral(ORVEX_APP_PARTS_FIXTURE), {QStringLiteral("runtime"), m_relayHost,
                                                             QString::number(m_ports.socks), QString::number(m_ports.http)});
        QVERIFY(owner.waitForReadyRead(20000));
        QCOMPARE(owner.readLine().trimmed(), QByteArray("ready"));
        const qint64 client = recordedPid(clientRecord());
        const qint64 agent = recordedPid(agentRecord());
        // Whatever this test finds, no companion of it stays on the fixed ports.
        struct EndSurvivors
        {
            qint64 client, agent;
            // Kills any companion still alive when the test leaves, including through a failed
            // QVERIFY, so none stays on the fixed ports.
            ~EndSurvivors()
            {
                for (const qint64 pid : {client, agent})
                    if (processAlive(pid))
                        ::kill(static_cast<pid_t>(pid), SIGKILL);
            }
        } endSurvivors{client, agent};
        QVERIFY(processAlive(client));
        QVERIFY(processAlive(agent));
        verifySwitched();

        ::kill(static_cast<pid_t>(owner.processId()), SIGKILL);
        // SIGKILL lets none of the owner's own code run, yet both companions end within 5 s.
        QVERIFY(owner.waitForFinished(10000));
        QVERIFY(waitUntil([&] { return !processAlive(client) && !processAlive(agent); }, 5s));

        // The switch the killed owner left behind is undone at the next start.
        ProcessTunnelRuntime nextRun(registrySwitch(), runtimeSettings());
        runTask(nextRun.prepare());
        // The backup the killed owner left in local/ is restored by the next run's prepare().
        verifyUserSettings();
    }
};

QTEST_GUILESS_MAIN(TunnelRuntimeTest)
#include "test_tunnel_runtime.moc"
