#include "core/errors.h"
#include "net/http_client.h"
#include "platform/registry_tool.h"
#include "services/system_proxy.h"
#include "services/tunnel_runtime.h"
#include "support/companion_fixtures.h"
#include "support/internet_settings.h"
#include "support/registry_tool_wrapper.h"
#include "support/run_task.h"
#include "support/test_http_server.h"

#include <QDir>
#include <QFile>
#include <QLockFile>
#include <QProcess>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <memory>
#include <optional>
#include <sys/types.h>

using namespace orvex;
using namespace orvex::test;
using namespace std::chrono_literals;

namespace {

const QString kBusyBoth =
    QStringLiteral("Local proxy ports 1080 and 1081 are already in use. Close the older OrvexProxy instance and try again.");

// A companion stand-in started by the test itself, directly or through the shell stand-in.
struct ForeignCompanion
{
    std::unique_ptr<QProcess> launcher;
    qint64 pid = 0;
};

} // namespace

class TunnelRuntimeTest : public QObject
{
    Q_OBJECT

private:
    TestCertificateAuthority m_ca;
    std::unique_ptr<QLockFile> m_portsLock;
    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_previousFolder;
    QString m_relayHost;
    std::shared_ptr<int> m_notifications;
    std::vector<ForeignCompanion> m_foreign;

    QString path(const QString &relative) const { return m_dir->filePath(relative); }
    QString clientRecord() const { return path(QStringLiteral("client.record")); }
    QString agentRecord() const { return path(QStringLiteral("agent.record")); }
    QString backupFile() const { return path(QStringLiteral("local/OrvexProxy/proxy-backup.json")); }

    SystemProxySettings proxySettings() const
    {
        SystemProxySettings settings;
        settings.localAppDataFolder = path(QStringLiteral("local"));
        std::shared_ptr<int> counter = m_notifications;
        settings.notifySettingsChanged = [counter]() -> QCoro::Task<> {
            ++*counter;
            co_return;
        };
        return settings;
    }

    TunnelRuntimeSettings runtimeSettings() const
    {
        TunnelRuntimeSettings settings;
        settings.relayHost = m_relayHost;
        settings.systemProxy = proxySettings();
        settings.durations.portReleaseWait = 1s;
        settings.durations.clientReadyLimit = 5s;
        settings.durations.terminateWait = 300ms;
        settings.durations.killWait = 2s;
        settings.durations.contributorReadyLimit = 5s;
        settings.durations.exitCheckConnectTimeout = 2s;
        settings.durations.exitCheckHeadTimeout = 2s;
        settings.search.executableFolder = path(QStringLiteral("app"));
        settings.search.developmentPaths = true;
        return settings;
    }

    static QString messageOf(const std::function<void()> &action)
    {
        try {
            action();
        } catch (const AppError &error) {
            return error.message();
        }
        return QStringLiteral("<no error>");
    }

    void makeFile(const QString &relative, const QByteArray &content = "x")
    {
        QVERIFY(QDir().mkpath(QFileInfo(path(relative)).absolutePath()));
        QFile file(path(relative));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(content);
    }

    void copyFixture(const QString &name, const QString &relativeFolder)
    {
        QVERIFY(QDir().mkpath(path(relativeFolder)));
        QVERIFY(QFile::copy(companionFixtureFolder() + QLatin1Char('/') + name,
                            path(relativeFolder) + QLatin1Char('/') + name));
    }

    void enterFolder(const QString &relative)
    {
        QVERIFY(QDir().mkpath(path(relative)));
        QVERIFY(QDir::setCurrent(path(relative)));
    }

    // Starts a stand-in outside the runtime: "direct" from this test, or through
    // the shell stand-in that either stays ("stay") or ends at once ("leave").
    ForeignCompanion startForeign(const QString &companion, const QString &launcher, const QStringList &arguments)
    {
        const QString record = path(QStringLiteral("foreign-%1.record").arg(m_foreign.size()));
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("ORVEX_CLIENT_FIXTURE_RECORD"), record);
        environment.insert(QStringLiteral("ORVEX_AGENT_FIXTURE_RECORD"), record);
        ForeignCompanion started;
        started.launcher = std::make_unique<QProcess>();
        started.launcher->setProcessEnvironment(environment);
        const QString program = companionFixtureFolder() + QLatin1Char('/') + companion;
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
        ForeignCompanion &kept = m_foreign.emplace_back(std::move(started));
        return ForeignCompanion{nullptr, kept.pid};
    }

    qint64 recordedPid(const QString &record)
    {
        std::optional<FixtureRecord> written;
        waitUntil([&] {
            written = FixtureRecord::read(record);
            return written.has_value();
        });
        return written ? written->value(QStringLiteral("pid")).toLongLong() : 0;
    }

    // The switch a run that was killed while connected leaves behind.
    void leaveSwitchedStateBehind()
    {
        SystemProxyController earlierRun(proxySettings());
        runTask(earlierRun.enable());
        QVERIFY(QFile::exists(backupFile()));
    }

    void setUpUserSettings()
    {
        setInternetSetting(QStringLiteral("ProxyEnable"), QStringLiteral("REG_DWORD"), QStringLiteral("0"));
        setInternetSetting(QStringLiteral("ProxyServer"), QStringLiteral("REG_SZ"), QStringLiteral("corp-proxy:8080"));
        setInternetSetting(QStringLiteral("AutoConfigURL"), QStringLiteral("REG_SZ"), QStringLiteral("http://wpad/proxy.pac"));
    }

    void verifyUserSettings()
    {
        QCOMPARE(internetSetting(QStringLiteral("ProxyEnable")), QStringLiteral("REG_DWORD    0x0"));
        QCOMPARE(internetSetting(QStringLiteral("ProxyServer")), QStringLiteral("REG_SZ    corp-proxy:8080"));
        QCOMPARE(internetSetting(QStringLiteral("ProxyOverride")), QString());
        QCOMPARE(internetSetting(QStringLiteral("AutoConfigURL")), QStringLiteral("REG_SZ    http://wpad/proxy.pac"));
        QCOMPARE(internetSetting(QStringLiteral("AutoDetect")), QString());
        QVERIFY(!QFile::exists(backupFile()));
    }

    void verifySwitched()
    {
        QCOMPARE(internetSetting(QStringLiteral("ProxyEnable")), QStringLiteral("REG_DWORD    0x1"));
        QCOMPARE(internetSetting(QStringLiteral("ProxyServer")), QStringLiteral("REG_SZ    127.0.0.1:1081"));
        QCOMPARE(internetSetting(QStringLiteral("AutoConfigURL")), QString());
        QCOMPARE(internetSetting(QStringLiteral("AutoDetect")), QStringLiteral("REG_DWORD    0x0"));
    }

    void verifyNothingStartsAfterDisposal(ProcessTunnelRuntime &runtime)
    {
        const QString closed = QStringLiteral("OrvexProxy is shutting down.");
        QCOMPARE(messageOf([&] { runTask(runtime.prepare()); }), closed);
        QCOMPARE(messageOf([&] { runTask(runtime.startClient(QString(), QStringLiteral("DE"), QStringLiteral("t"))); }),
                 closed);
        QCOMPARE(messageOf([&] { runTask(runtime.activateClient()); }), closed);
        QCOMPARE(messageOf([&] { runTask(runtime.startContributor(QStringLiteral("t"))); }), closed);
        verifyUserSettings();
    }

private slots:
    void initTestCase()
    {
        // The CTest resource lock keeps this test apart from others of the same
        // run; builds in other folders of this machine bind the same fixed ports,
        // so the ports are also taken machine-wide for the whole test.
        m_portsLock = lockLocalProxyPorts();
        QVERIFY(m_portsLock);
        m_previousFolder = QDir::currentPath();
        // Only stand-ins of this run carry this relay on their command lines.
        m_relayHost = QStringLiteral("relay-%1.test.invalid").arg(QCoreApplication::applicationPid());
    }

    void init()
    {
        m_dir = std::make_unique<QTemporaryDir>();
        QVERIFY(m_dir->isValid());
        m_notifications = std::make_shared<int>(0);
        qputenv("ORVEXPROXY_REGISTRY_FILE", path(QStringLiteral("registry.json")).toLocal8Bit());
        qputenv("ORVEXPROXY_BIN_DIR", companionFixtureFolder().toLocal8Bit());
        qputenv("ORVEX_CLIENT_FIXTURE_RECORD", clientRecord().toLocal8Bit());
        qputenv("ORVEX_AGENT_FIXTURE_RECORD", agentRecord().toLocal8Bit());
        qputenv("ORVEX_CLIENT_FIXTURE_OUTBOUND", "127.0.0.2");
        makeFile(QStringLiteral("work/certs/ca.pem"), m_ca.caPem());
        enterFolder(QStringLiteral("work"));
    }

    void cleanup()
    {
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
        for (const char *name : {"ORVEXPROXY_REGISTRY_FILE", "ORVEXPROXY_BIN_DIR", "ORVEX_CLIENT_FIXTURE_RECORD",
                                 "ORVEX_AGENT_FIXTURE_RECORD", "ORVEX_CLIENT_FIXTURE_OUTBOUND", "ORVEX_CLIENT_FIXTURE_MODE",
                                 "ORVEX_CLIENT_FIXTURE_MESSAGE", "ORVEX_AGENT_FIXTURE_MODE", "ORVEX_AGENT_FIXTURE_MESSAGE",
                                 "ORVEX_DEVICE_TOKEN"})
            qunsetenv(name);
        m_dir.reset();
    }

    // --- Preparation ---------------------------------------------------------

    void busyPortsAreNamed_data()
    {
        QTest::addColumn<QList<int>>("held");
        QTest::addColumn<QString>("message");
        QTest::newRow("1080 only") << QList<int>{1080}
                                   << "Local proxy port 1080 is already in use. Close the older OrvexProxy instance and try again.";
        QTest::newRow("1081 only") << QList<int>{1081}
                                   << "Local proxy port 1081 is already in use. Close the older OrvexProxy instance and try again.";
        QTest::newRow("both, held in reverse order") << QList<int>{1081, 1080} << kBusyBoth;
    }

    void busyPortsAreNamed()
    {
        QFETCH(QList<int>, held);
        QFETCH(QString, message);
        std::vector<std::unique_ptr<QTcpServer>> servers;
        for (int port : held) {
            servers.push_back(std::make_unique<QTcpServer>());
            QVERIFY(servers.back()->listen(QHostAddress(QStringLiteral("127.0.0.1")), static_cast<quint16>(port)));
        }
        ProcessTunnelRuntime runtime(runtimeSettings());
        QCOMPARE(messageOf([&] { runTask(runtime.prepare()); }), message);
        QCOMPARE(messageOf([&] { runTask(runtime.startClient(QString(), QStringLiteral("DE"), QStringLiteral("t"))); }),
                 message);
        QVERIFY(!FixtureRecord::read(clientRecord()).has_value());
        for (const auto &server : servers)
            QVERIFY(server->isListening());
    }

    void freeMachinePreparesWithoutStoppingAnything()
    {
        const qint64 agent = startForeign(QStringLiteral("orvex-agent"), QStringLiteral("stay"),
                                          {QStringLiteral("-server=") + m_relayHost + QStringLiteral(":59444")}).pid;
        ProcessTunnelRuntime runtime(runtimeSettings());
        runTask(runtime.prepare());
        QVERIFY(processAlive(agent));
        QCOMPARE(*m_notifications, 0);
    }

    void onlyStrayCompanionsAreStopped_data()
    {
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
                                                           QStringLiteral("-listen=127.0.0.1:1080"),
                                                           QStringLiteral("-http-listen=127.0.0.1:1081")}
                                             : QStringList{QStringLiteral("-server=") + host + QStringLiteral(":59444")};
        const qint64 pid = startForeign(companion, launcher, arguments).pid;
        QVERIFY(processAlive(pid));

        ProcessTunnelRuntime runtime(runtimeSettings());
        const QString outcome = messageOf([&] { runTask(runtime.prepare()); });
        if (stopped) {
            QCOMPARE(outcome, QStringLiteral("<no error>"));
            QVERIFY(waitUntil([&] { return !processAlive(pid); }));
        } else {
            QCOMPARE(outcome, client ? kBusyBoth : QStringLiteral("<no error>"));
            QVERIFY(processAlive(pid));
        }
    }

    void prepareRestoresALeftSwitchBeforeAnythingElse()
    {
        setUpUserSettings();
        leaveSwitchedStateBehind();
        verifySwitched();
        // A later step of prepare fails; the restore must already have happened.
        QTcpServer foreign;
        QVERIFY(foreign.listen(QHostAddress(QStringLiteral("127.0.0.1")), 1080));
        ProcessTunnelRuntime runtime(runtimeSettings());
        QCOMPARE(messageOf([&] { runTask(runtime.prepare()); }),
                 QStringLiteral("Local proxy port 1080 is already in use. Close the older OrvexProxy instance and try again."));
        verifyUserSettings();
    }

    void unreadableBackupEndsPrepareBeforeTheCleanups()
    {
        makeFile(QStringLiteral("local/OrvexProxy/proxy-backup.json"), "[]");
        const qint64 stray = startForeign(QStringLiteral("orvex-agent"), QStringLiteral("leave"),
                                          {QStringLiteral("-server=") + m_relayHost + QStringLiteral(":59444")}).pid;
        ProcessTunnelRuntime runtime(runtimeSettings());
        QVERIFY_THROWS_EXCEPTION(FormatError, runTask(runtime.prepare()));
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
        QTest::newRow("override folder") << true << "override" << QStringList{"override", "app"} << "work" << "override";
        QTest::newRow("beside the app before bin") << true << "<unset>" << QStringList{"app", "work/bin"} << "work"
                                                   << "app";
        QTest::newRow("override without the file, bin two levels up")
            << true << "override" << QStringList{"work/bin"} << "work/a/b" << "work/bin";
        QTest::newRow("override set but empty") << true << "" << QStringList{"work/bin"} << "work/a" << "work/bin";
        QTest::newRow("unset, bin in the sixth folder")
            << true << "<unset>" << QStringList{"work/bin"} << "work/a/b/c/d/e" << "work/bin";
        QTest::newRow("unset, bin above the sixth folder")
            << true << "<unset>" << QStringList{"work/bin"} << "work/a/b/c/d/e/f" << "";
        QTest::newRow("nowhere") << true << "override" << QStringList{} << "work" << "";
        // A release runs only what lies beside it, whatever the variable or the folders say.
        QTest::newRow("release: beside the app") << false << "override" << QStringList{"override", "app"} << "work"
                                                 << "app";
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
        QVERIFY(QDir().mkpath(path(QStringLiteral("override"))));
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
        ProcessTunnelRuntime runtime(settings);
        const QString outcome = messageOf([&] { runTask(runtime.startContributor(QStringLiteral("t"))); });
        if (!foundIn.isEmpty()) {
            QCOMPARE(outcome, QStringLiteral("<no error>"));
            QCOMPARE(QFileInfo(FixtureRecord::read(agentRecord())->value(QStringLiteral("program"))).canonicalFilePath(),
                     QFileInfo(path(foundIn + QStringLiteral("/orvex-agent"))).canonicalFilePath());
        } else if (developmentPaths) {
            QCOMPARE(outcome, QStringLiteral("orvex-agent was not found beside the app or in bin/."));
        } else {
            QCOMPARE(outcome, QStringLiteral("orvex-agent was not found beside the app."));
        }
        runTask(runtime.dispose());
    }

    void localProxyNotFoundIsNamed()
    {
        qputenv("ORVEXPROXY_BIN_DIR", path(QStringLiteral("work")).toLocal8Bit());
        ProcessTunnelRuntime runtime(runtimeSettings());
        QCOMPARE(messageOf([&] { runTask(runtime.startClient(QString(), QStringLiteral("DE"), QStringLiteral("t"))); }),
                 QStringLiteral("orvex-client was not found beside the app or in bin/."));
    }

    void certificateIsSearched_data()
    {
        QTest::addColumn<bool>("developmentPaths");
        QTest::addColumn<QStringList>("certsAt");   // "app" for the app's folder, else folders holding certs/ca.pem
        QTest::addColumn<QString>("workingFolder");
        QTest::addColumn<QString>("foundIn");       // empty: not found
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
        ProcessTunnelRuntime runtime(settings);
        const QString outcome = messageOf([&] { runTask(runtime.startContributor(QStringLiteral("t"))); });
        if (!foundIn.isEmpty()) {
            QCOMPARE(outcome, QStringLiteral("<no error>"));
            const QStringList arguments = FixtureRecord::read(agentRecord())->values(QStringLiteral("arg"));
            QCOMPARE(QFileInfo(arguments.value(1).mid(4)).canonicalFilePath(),
                     QFileInfo(path(certificateIn(foundIn))).canonicalFilePath());
        } else if (developmentPaths) {
            QCOMPARE(outcome, QStringLiteral("ca.pem was not found beside the app or in certs/."));
        } else {
            QCOMPARE(outcome, QStringLiteral("ca.pem was not found beside the app."));
        }
        runTask(runtime.dispose());
    }

    // --- Local proxy ------------------------------------------------------------

    void startPassesArgumentsAndToken_data()
    {
        QTest::addColumn<QString>("city");
        QTest::addColumn<QString>("country");
        QTest::addColumn<QStringList>("tail");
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
        qputenv("ORVEX_DEVICE_TOKEN", "inherited-token");
        ProcessTunnelRuntime runtime(runtimeSettings());
        QSignalSpy changes(&runtime, &TunnelRuntime::changed);
        runTask(runtime.startClient(city, country, QStringLiteral("consumer-token")));

        const std::optional<FixtureRecord> record = FixtureRecord::read(clientRecord());
        QVERIFY(record.has_value());
        const QString caFile = QFileInfo(path(QStringLiteral("work/certs/ca.pem"))).absoluteFilePath();
        QCOMPARE(record->values(QStringLiteral("arg")),
                 QStringList({QStringLiteral("-relay=") + m_relayHost + QStringLiteral(":59443"),
                              QStringLiteral("-listen=127.0.0.1:1080"), QStringLiteral("-http-listen=127.0.0.1:1081"),
                              QStringLiteral("-ca=") + caFile})
                     + tail);
        QCOMPARE(record->value(QStringLiteral("token")), QStringLiteral("consumer-token"));

        // Started but not in use: nothing announced, the user's proxy untouched.
        drainEvents(50ms);
        QCOMPARE(changes.count(), 0);
        QVERIFY(!runtime.clientRunning());
        verifyUserSettings();
        runTask(runtime.dispose());
    }

    void secondStartKeepsTheRunningProxy()
    {
        ProcessTunnelRuntime runtime(runtimeSettings());
        runTask(runtime.startClient(QStringLiteral("Paris"), QStringLiteral("FR"), QStringLiteral("t")));
        const qint64 first = recordedPid(clientRecord());
        QVERIFY(QFile::remove(clientRecord()));
        runTask(runtime.startClient(QStringLiteral("Oslo"), QStringLiteral("NO"), QStringLiteral("t")));
        QVERIFY(!QFile::exists(clientRecord()));
        QVERIFY(processAlive(first));
        runTask(runtime.dispose());
        QVERIFY(waitUntil([&] { return !processAlive(first); }));
    }

    void failedStartsExplainThemselves_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QByteArray>("errorOutput");
        QTest::addColumn<QString>("message");
        const QString closeOlder = QStringLiteral(
            "OrvexProxy could not open its local proxy ports. Close the older OrvexProxy instance and try again.");
        QTest::newRow("bind in any case") << "exit-with-error"
                                          << QByteArray("starting\r\nlisten tcp 127.0.0.1:1081: BIND: address already in use\n")
                                          << closeOlder;
        QTest::newRow("last line counts")
            << "exit-with-error" << QByteArray("bind warning first\n\n   tunnel refused by relay   \r\n\r\n")
            << "OrvexProxy client could not start: tunnel refused by relay";
        QTest::newRow("without line end") << "exit-with-error" << QByteArray("certificate unknown")
                                          << "OrvexProxy client could not start: certificate unknown";
        QTest::newRow("silent exit") << "exit-silently" << QByteArray() << "OrvexProxy client stopped before it was ready.";
        QTest::newRow("blank error output") << "exit-with-error" << QByteArray(" \r\n \n")
                                            << "OrvexProxy client stopped before it was ready.";
        QTest::newRow("never listens on 1081") << "socks-only" << QByteArray()
                                               << "OrvexProxy local proxy did not become ready.";
    }

    void failedStartsExplainThemselves()
    {
        QFETCH(QString, mode);
        QFETCH(QByteArray, errorOutput);
        QFETCH(QString, message);
        qputenv("ORVEX_CLIENT_FIXTURE_MODE", mode.toLocal8Bit());
        qputenv("ORVEX_CLIENT_FIXTURE_MESSAGE", errorOutput);
        TunnelRuntimeSettings settings = runtimeSettings();
        settings.durations.clientReadyLimit = 400ms;
        ProcessTunnelRuntime runtime(settings);
        QSignalSpy changes(&runtime, &TunnelRuntime::changed);
        QCOMPARE(messageOf([&] { runTask(runtime.startClient(QString(), QStringLiteral("DE"), QStringLiteral("t"))); }),
                 message);
        QVERIFY(!runtime.clientRunning());
        // The process of a failed start does not stay behind.
        const qint64 pid = recordedPid(clientRecord());
        QVERIFY(waitUntil([&] { return !processAlive(pid); }));
        QCOMPARE(messageOf([&] { runTask(runtime.activateClient()); }), QStringLiteral("OrvexProxy is not connected."));
        drainEvents(30ms);
        QCOMPARE(changes.count(), 0);
    }

    void connectionLifecycle()
    {
        TestHttpServer echo(m_ca.issueServerIdentity());
        echo.setHandler([](const RecordedRequest &request) {
            ScriptedResponse response;
            response.headers = {{"Content-Type", "text/plain"}};
            response.body = request.peerAddress.toString().toUtf8() + "\n";
            return response;
        });
        TunnelRuntimeSettings settings = runtimeSettings();
        settings.addressEchoUrl = QUrl(echo.baseUrl());
        settings.extraEchoRoots = HttpClient::certificatesFromPem(m_ca.caPem());
        setUpUserSettings();
        ProcessTunnelRuntime runtime(settings);
        QSignalSpy changes(&runtime, &TunnelRuntime::changed);

        QCOMPARE(messageOf([&] { runTask(runtime.detectExitAddress()); }), QStringLiteral("OrvexProxy is not connected."));
        runTask(runtime.startClient(QString(), QStringLiteral("DE"), QStringLiteral("t")));
        const qint64 pid = recordedPid(clientRecord());
        // Through the local proxy before the user's proxy points at it.
        QCOMPARE(runTask(runtime.detectExitAddress()), QStringLiteral("127.0.0.2"));
        QCOMPARE(internetSetting(QStringLiteral("ProxyServer")), QStringLiteral("REG_SZ    corp-proxy:8080"));

        runTask(runtime.activateClient());
        QVERIFY(runtime.clientRunning());
        verifySwitched();
        QVERIFY(waitUntil([&] { return changes.count() == 1; }));

        runTask(runtime.stopClient());
        QVERIFY(!runtime.clientRunning());
        QVERIFY(!processAlive(pid));
        verifyUserSettings();
        // The stop and the end of the watched process each announce.
        QVERIFY(waitUntil([&] { return changes.count() >= 2; }));
        runTask(runtime.dispose());
    }

    void crashWhileActiveRestoresAndAnnouncesOnce()
    {
        setUpUserSettings();
        ProcessTunnelRuntime runtime(runtimeSettings());
        runTask(runtime.startClient(QString(), QStringLiteral("DE"), QStringLiteral("t")));
        runTask(runtime.activateClient());
        verifySwitched();
        const qint64 pid = recordedPid(clientRecord());
        QVERIFY(processAlive(pid));
        QSignalSpy changes(&runtime, &TunnelRuntime::changed);
        drainEvents(30ms);
        changes.clear();

        ::kill(static_cast<pid_t>(pid), SIGKILL);
        QVERIFY(waitUntil([&] { return changes.count() >= 1; }));
        QVERIFY(!runtime.clientRunning());
        verifyUserSettings();
        drainEvents(100ms);
        QCOMPARE(changes.count(), 1);
        runTask(runtime.dispose());
    }

    void stopWithNothingRunningRestoresAPendingBackup()
    {
        setUpUserSettings();
        leaveSwitchedStateBehind();
        ProcessTunnelRuntime runtime(runtimeSettings());
        QSignalSpy changes(&runtime, &TunnelRuntime::changed);
        runTask(runtime.stopClient());
        verifyUserSettings();
        QVERIFY(waitUntil([&] { return changes.count() == 1; }));
        runTask(runtime.dispose());
    }

    void stubbornProxyIsKilled()
    {
        qputenv("ORVEX_CLIENT_FIXTURE_MODE", "ignore-termination");
        ProcessTunnelRuntime runtime(runtimeSettings());
        runTask(runtime.startClient(QString(), QStringLiteral("DE"), QStringLiteral("t")));
        const qint64 pid = recordedPid(clientRecord());
        ::kill(static_cast<pid_t>(pid), SIGTERM);
        drainEvents(50ms);
        QVERIFY2(processAlive(pid), "the stand-in should ignore the termination request");
        runTask(runtime.stopClient());
        QVERIFY(!processAlive(pid));
        runTask(runtime.dispose());
    }

    // --- Sharing agent -------------------------------------------------------------

    void agentReportsAreFollowedForItsWholeLife()
    {
        ProcessTunnelRuntime runtime(runtimeSettings());
        QSignalSpy changes(&runtime, &TunnelRuntime::changed);
        runTask(runtime.startContributor(QStringLiteral("contributor-token")));
        QVERIFY(runtime.contributorRunning());
        const std::optional<FixtureRecord> record = FixtureRecord::read(agentRecord());
        QVERIFY(record.has_value());
        const QString caFile = QFileInfo(path(QStringLiteral("work/certs/ca.pem"))).absoluteFilePath();
        QCOMPARE(record->values(QStringLiteral("arg")),
                 QStringList({QStringLiteral("-server=") + m_relayHost + QStringLiteral(":59444"),
                              QStringLiteral("-ca=") + caFile, QStringLiteral("-allowed-ports=80,443"),
                              QStringLiteral("-max-connections=0"), QStringLiteral("-accept-sharing")}));
        QCOMPARE(record->value(QStringLiteral("token")), QStringLiteral("contributor-token"));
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
        QVERIFY(waitUntil([&] { return changes.count() == expected + 1; }));
        QVERIFY(!runtime.contributorRunning());
        drainEvents(50ms);
        QCOMPARE(changes.count(), expected + 1);
        runTask(runtime.dispose());
    }

    void secondStartKeepsTheRunningAgent()
    {
        ProcessTunnelRuntime runtime(runtimeSettings());
        runTask(runtime.startContributor(QStringLiteral("t")));
        const qint64 first = recordedPid(agentRecord());
        QVERIFY(QFile::remove(agentRecord()));
        runTask(runtime.startContributor(QStringLiteral("t")));
        QVERIFY(!QFile::exists(agentRecord()));
        QVERIFY(runtime.contributorRunning());
        QSignalSpy changes(&runtime, &TunnelRuntime::changed);
        runTask(runtime.stopContributor());
        QVERIFY(!runtime.contributorRunning());
        QVERIFY(!processAlive(first));
        QVERIFY(waitUntil([&] { return changes.count() >= 1; }));
        runTask(runtime.dispose());
    }

    void readinessOnStandardOutputIsNotSeen()
    {
        qputenv("ORVEX_AGENT_FIXTURE_MODE", "stdout-only");
        TunnelRuntimeSettings settings = runtimeSettings();
        settings.durations.contributorReadyLimit = 300ms;
        ProcessTunnelRuntime runtime(settings);
        QVERIFY_THROWS_EXCEPTION(TimeoutError, runTask(runtime.startContributor(QStringLiteral("t"))));
        QVERIFY(!runtime.contributorRunning());
        const qint64 pid = recordedPid(agentRecord());
        QVERIFY(waitUntil([&] { return !processAlive(pid); }));
    }

    void failedAgentStartsExplainThemselves_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QByteArray>("errorOutput");
        QTest::addColumn<QString>("message");
        QTest::newRow("one line") << "exit-with-error" << QByteArray("  dial tcp relay:59444: connection refused  \n")
                                  << "OrvexProxy sharing could not start: dial tcp relay:59444: connection refused";
        QTest::newRow("last of several lines, no final line end")
            << "exit-with-error" << QByteArray("connecting\r\n\r\ncertificate signed by unknown authority")
            << "OrvexProxy sharing could not start: certificate signed by unknown authority";
        QTest::newRow("silent exit") << "exit-silently" << QByteArray()
                                     << "OrvexProxy sharing stopped before the relay confirmed readiness.";
    }

    void failedAgentStartsExplainThemselves()
    {
        QFETCH(QString, mode);
        QFETCH(QByteArray, errorOutput);
        QFETCH(QString, message);
        qputenv("ORVEX_AGENT_FIXTURE_MODE", mode.toLocal8Bit());
        qputenv("ORVEX_AGENT_FIXTURE_MESSAGE", errorOutput);
        ProcessTunnelRuntime runtime(runtimeSettings());
        QSignalSpy changes(&runtime, &TunnelRuntime::changed);
        QCOMPARE(messageOf([&] { runTask(runtime.startContributor(QStringLiteral("t"))); }), message);
        QVERIFY(!runtime.contributorRunning());
        drainEvents(30ms);
        QCOMPARE(changes.count(), 0);
    }

    // --- Disposal ------------------------------------------------------------------

    void disposeStopsEverythingAndClosesTheEvents()
    {
        setUpUserSettings();
        ProcessTunnelRuntime runtime(runtimeSettings());
        runTask(runtime.startContributor(QStringLiteral("t")));
        runTask(runtime.startClient(QString(), QStringLiteral("DE"), QStringLiteral("t")));
        runTask(runtime.activateClient());
        const qint64 client = recordedPid(clientRecord());
        const qint64 agent = recordedPid(agentRecord());
        QSignalSpy changes(&runtime, &TunnelRuntime::changed);

        runTask(runtime.dispose());
        QVERIFY(!processAlive(client));
        QVERIFY(!processAlive(agent));
        QVERIFY(!runtime.clientRunning());
        QVERIFY(!runtime.contributorRunning());
        verifyUserSettings();
        drainEvents(100ms);
        const int afterDispose = changes.count();

        // Nothing is announced once the events are closed.
        runTask(runtime.stopClient());
        runTask(runtime.stopContributor());
        drainEvents(50ms);
        QCOMPARE(changes.count(), afterDispose);
        verifyNothingStartsAfterDisposal(runtime);
    }

    void disposalDuringAnOperationEndsIt_data()
    {
        QTest::addColumn<QString>("phase");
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
        ScriptedResponse stalled;
        stalled.stall = true;
        echo.respondWith(stalled);
        TunnelRuntimeSettings settings = runtimeSettings();
        settings.addressEchoUrl = QUrl(echo.baseUrl());
        settings.extraEchoRoots = HttpClient::certificatesFromPem(m_ca.caPem());
        QVERIFY(QDir().mkpath(path(QStringLiteral("wrapper"))));
        RegistryToolWrapper wrapper(path(QStringLiteral("wrapper")));
        if (phase == QLatin1String("activation"))
            settings.systemProxy.registryProgram = wrapper.program();
        // Reports on the wrong stream: the agent's start keeps waiting.
        qputenv("ORVEX_AGENT_FIXTURE_MODE", "stdout-only");
        ProcessTunnelRuntime runtime(settings);

        QCoro::Task<> operation = [&]() -> QCoro::Task<> {
            if (phase == QLatin1String("ports"))
                return runtime.startClient(QString(), QStringLiteral("DE"), QStringLiteral("t"));
            if (phase == QLatin1String("agent"))
                return runtime.startContributor(QStringLiteral("t"));
            if (phase == QLatin1String("activation")) {
                runTask(runtime.startClient(QString(), QStringLiteral("DE"), QStringLiteral("t")));
                wrapper.closeGate();
                return runtime.activateClient();
            }
            runTask(runtime.startClient(QString(), QStringLiteral("DE"), QStringLiteral("t")));
            return [](ProcessTunnelRuntime &running) -> QCoro::Task<> {
                co_await running.detectExitAddress();
                co_await running.activateClient();
            }(runtime);
        }();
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

        QCoro::Task<> disposal = runtime.dispose();
        // Disposal waits for the switch under way before it restores.
        drainEvents(20ms);
        wrapper.openGate();
        runTask(std::move(disposal));
        const QString outcome = messageOf([&] { runTask(std::move(operation)); });
        QVERIFY2(outcome != QLatin1String("<no error>"), qPrintable(outcome));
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
        TunnelRuntimeSettings settings = runtimeSettings();
        settings.systemProxy.registryProgram = wrapper.program();
        ProcessTunnelRuntime runtime(settings);
        runTask(runtime.startClient(QString(), QStringLiteral("DE"), QStringLiteral("t")));
        const qint64 pid = recordedPid(clientRecord());

        wrapper.closeGate();
        QCoro::Task<> activation = runtime.activateClient();
        QVERIFY(wrapper.releaseUntil([&](const QStringList &arguments) {
            return arguments.value(0) + u' ' + arguments.value(3) == heldCall;
        }) > 0);
        ::kill(static_cast<pid_t>(pid), SIGKILL);
        // The runtime notices the exit while the registry call is still held.
        QVERIFY(waitUntil([&] { return !processAlive(pid); }));
        drainEvents(100ms);
        if (undoRefused)
            wrapper.refuseWritesOf(QStringLiteral("AutoConfigURL"));
        wrapper.openGate();

        QCOMPARE(messageOf([&] { runTask(std::move(activation)); }), QStringLiteral("OrvexProxy is not connected."));
        QVERIFY(!runtime.clientRunning());
        if (undoRefused) {
            // The saved values survive the refused undo and go back at the end.
            wrapper.refuseNothing();
            runTask(runtime.dispose());
            verifyUserSettings();
            return;
        }
        verifyUserSettings();

        // The next connection saves the user's own values, so its end puts them back.
        QVERIFY(QFile::remove(clientRecord()));
        runTask(runtime.startClient(QString(), QStringLiteral("DE"), QStringLiteral("t")));
        runTask(runtime.activateClient());
        verifySwitched();
        runTask(runtime.dispose());
        verifyUserSettings();
    }

    void companionsEndWithAKilledOwner()
    {
        setUpUserSettings();
        QProcess owner;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("LOCALAPPDATA"), path(QStringLiteral("local")));
        owner.setProcessEnvironment(environment);
        owner.start(QStringLiteral(ORVEX_APP_PARTS_FIXTURE), {QStringLiteral("runtime"), m_relayHost});
        QVERIFY(owner.waitForReadyRead(20000));
        QCOMPARE(owner.readLine().trimmed(), QByteArray("ready"));
        const qint64 client = recordedPid(clientRecord());
        const qint64 agent = recordedPid(agentRecord());
        // Whatever this test finds, no companion of it stays on the fixed ports.
        struct EndSurvivors
        {
            qint64 client, agent;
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
        QVERIFY(owner.waitForFinished(10000));
        QVERIFY(waitUntil([&] { return !processAlive(client) && !processAlive(agent); }, 5s));

        // The switch the killed owner left behind is undone at the next start.
        ProcessTunnelRuntime nextRun(runtimeSettings());
        runTask(nextRun.prepare());
        verifyUserSettings();
    }

    void supportsTheLocalTunnel()
    {
        ProcessTunnelRuntime runtime(runtimeSettings());
        QVERIFY(runtime.supportsLocalTunnel());
    }
};

QTEST_GUILESS_MAIN(TunnelRuntimeTest)
#include "test_tunnel_runtime.moc"
