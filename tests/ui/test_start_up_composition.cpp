// The real composition in a real window: building it reaches no relay,
// starts no process and reads no preference; all of it begins once the home
// screen starts.
#include "controllers/app_controller.h"
#include "main.h"
#include "platform/data_protector.h"
#include "platform/protected_store.h"
#include "services/credential_store.h"
#include "services/desktop_proxy_switch.h"
#include "support/desktop_session.h"
#include "support/file_open_watch.h"
#include "support/run_task.h"
#include "support/test_files.h"
#include "support/test_http_server.h"
#include "support/user_folders.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QQuickView>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QEvent>

#include <functional>
#include <optional>
#include <QtTest>

using namespace orvex;
using namespace orvex::test;
using namespace std::chrono_literals;

namespace {

// Every connection that reaches the relay's address counts as a relay request.
class RelayListener
{
public:
    RelayListener()
    {
        m_server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&m_server, &QTcpServer::newConnection, [this] {
            while (QTcpSocket *socket = m_server.nextPendingConnection()) {
                ++connections;
                socket->close();
                socket->deleteLater();
            }
        });
    }
    QString baseUrl() const { return QStringLiteral("https://127.0.0.1:%1").arg(m_server.serverPort()); }
    int connections = 0;

private:
    QTcpServer m_server;
};

// The IP information service, answering every lookup with a home network.
std::unique_ptr<TestHttpServer> informationService()
{
    auto service = std::make_unique<TestHttpServer>();
    service->respondWith(ScriptedResponse::json(
        200, R"({"status":"success","query":"203.0.113.7","isp":"Home Net","org":"","as":"","mobile":false,)"
             R"("proxy":false,"hosting":false,"country":"Netherlands","countryCode":"NL","city":"Amsterdam"})"));
    return service;
}

// What the recording seams hold at the moment the view is first exposed,
// taken before the library sees that exposure.
class FirstExposure : public QObject
{
public:
    FirstExposure(QQuickView &view, std::function<QStringList()> record)
        : m_view(view)
        , m_record(std::move(record))
    {
        view.installEventFilter(this);
    }
    std::optional<QStringList> seen;

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::Expose && m_view.isExposed() && !seen)
            seen = m_record();
        return false;
    }

private:
    QQuickView &m_view;
    std::function<QStringList()> m_record;
};

} // namespace

class StartUpCompositionTest : public QObject
{
    Q_OBJECT

    // Like the program's, each composition lives until the process ends: work
    // it started may still resume after its shutdown. The view outlives it.
    struct Run
    {
        QQuickView view;
        std::unique_ptr<AppComposition> composition;
    };
    std::vector<std::unique_ptr<Run>> m_runs;

private slots:
    void initTestCase() { leaveTheUsersDesktopAlone(); }

    void nothingBeforeTheHomeScreenStarts_data()
    {
        QTest::addColumn<bool>("localAppDataSet");
        QTest::newRow("LOCALAPPDATA set") << true;
        QTest::newRow("LOCALAPPDATA empty: the working folder") << false;
    }
    void nothingBeforeTheHomeScreenStarts()
    {
        QFETCH(bool, localAppDataSet);
        QTemporaryDir home;
        QVERIFY(home.isValid());
        const UserFolders user(home.path());
        const QString local = QDir(home.path()).filePath(localAppDataSet ? "local" : "work");
        const QString roaming = QDir(home.path()).filePath("roaming");
        const QString preferenceFolder = QDir(local).filePath("OrvexProxy");
        // The backup beside the preferences, or in the user's data folder
        // (XDG_DATA_HOME) without LOCALAPPDATA.
        const QString backupFile = localAppDataSet
                                       ? QDir(preferenceFolder).filePath("kde-proxy-backup.json")
                                       : QDir(home.path()).filePath("home/.local/share/OrvexProxy/kde-proxy-backup.json");
        QVERIFY(QDir().mkpath(preferenceFolder) && QDir().mkpath(roaming));
        qputenv("ORVEXPROXY_REGISTRY_FILE", QDir(home.path()).filePath("registry.json").toLocal8Bit());
        qputenv("LOCALAPPDATA", localAppDataSet ? local.toLocal8Bit() : QByteArray(""));
        QVERIFY(QDir::setCurrent(local));

        QFile preferences(QDir(preferenceFolder).filePath("settings.json"));
        QVERIFY(preferences.open(QIODevice::WriteOnly));
        preferences.write(R"({"selected_location_key":"random","resume_connection":false})");
        preferences.close();

        // Terms accepted earlier, so the shown home screen goes on to the relay.
        {
            const auto files = SecureCredentialStore::storageFiles(roaming);
            platform::FileProtectedStore store(files.dataFile, platform::createUserDataProtector(files.keyFile));
            SecureCredentialStore credentials(store, local);
            runTask(credentials.acceptTerms(AppController::kTermsVersion));
        }

        // KDE's proxy left switched by a crash where the product keeps its
        // backup: putting it back is the runtime's first work.
        const QString kioslaverc = QDir(user.configFolder()).filePath("kioslaverc");
        writeBytes(kioslaverc, "[Proxy Settings]\nProxyType=0\n");
        {
            DesktopProxySwitch crashed(
                platform::openDesktopProxyStore(platform::DesktopProxySetting::Kde, {user.configFolder()}),
                backupFile, {"127.0.0.1", 1081, 1080});
            runTask(crashed.enable());
        }
        QVERIFY(readBytes(kioslaverc).contains("ProxyType=1\n"));
        QVERIFY(QFile::exists(backupFile));

        RelayListener relay;
        const std::unique_ptr<TestHttpServer> information = informationService();
        CompositionSettings settings;
        settings.relayApiBaseUrl = relay.baseUrl();
        settings.ipInfoBaseUrl = information->baseUrl();
        settings.localAppData = localAppDataSet ? std::optional<QString>(local) : std::optional<QString>(QString());
        settings.roamingAppData = roaming;
        // KDE's switch; everything else as the product sets it up from the environment.
        settings.proxySwitch.currentDesktop = QStringLiteral("KDE");

        FileOpenWatch preferenceReads(preferenceFolder);
        QVERIFY(preferenceReads.watching());
        FileOpenWatch desktopReads(user.configFolder());
        QVERIFY(desktopReads.watching());
        Run &run = *m_runs.emplace_back(std::make_unique<Run>());
        QQuickView &view = run.view;
        run.composition = std::make_unique<AppComposition>(ShellHost{view, {}, [] {}}, settings);
        AppComposition *composition = run.composition.get();

        // Everything the library did so far: files opened, the desktop's proxy
        // setting read, the relay or the information service reached.
        const auto record = [&] {
            QStringList seen = preferenceReads.opened();
            if (!desktopReads.opened().isEmpty())
                seen.append(QStringLiteral("desktop proxy setting"));
            if (relay.connections > 0)
                seen.append(QStringLiteral("relay"));
            if (information->connectionCount() > 0)
                seen.append(QStringLiteral("information service"));
            return seen;
        };
        QCOMPARE(record(), QStringList());

        composition->start();
        QCOMPARE(record(), QStringList());
        QVERIFY(!view.isVisible());

        FirstExposure exposure(view, record);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        QVERIFY(exposure.seen);
        QCOMPARE(*exposure.seen, QStringList());
        QVERIFY(waitUntil([&] { return preferenceReads.opened().contains("settings.json"); }));
        // The backup was found where it belongs, put back and removed.
        QVERIFY(waitUntil([&] { return !QFile::exists(backupFile); }));
        QCOMPARE(readBytes(kioslaverc), QByteArray("[Proxy Settings]\nProxyType=0\n"));
        // Activation asks the configured information service, then the relay.
        QVERIFY(waitUntil([&] { return !information->requests().isEmpty(); }, 20s));
        QCOMPARE(information->requests().first().target.left(7), QByteArray("/json/?"));
        QVERIFY(waitUntil([&] { return relay.connections > 0; }, 20s));

        runTask(composition->shutdown());
        qunsetenv("LOCALAPPDATA");
    }

    // Ended before its window was first shown (an exit during start-up): the
    // home screen never starts, so showing the window later starts nothing.
    void aShutdownBeforeTheFirstShowKeepsTheScreenFromStarting()
    {
        QTemporaryDir home;
        QVERIFY(home.isValid());
        qputenv("ORVEXPROXY_REGISTRY_FILE", QDir(home.path()).filePath("registry.json").toLocal8Bit());
        RelayListener relay;
        const std::unique_ptr<TestHttpServer> information = informationService();
        CompositionSettings settings;
        settings.relayApiBaseUrl = relay.baseUrl();
        settings.ipInfoBaseUrl = information->baseUrl();
        settings.localAppData = home.path();
        settings.roamingAppData = home.path();
        settings.proxySwitch.currentDesktop = QStringLiteral("KDE");
        settings.proxySwitch.desktopStore.configFolder = home.path();
        settings.proxySwitch.desktopBackupFolder = home.path();
        Run &run = *m_runs.emplace_back(std::make_unique<Run>());
        run.composition = std::make_unique<AppComposition>(ShellHost{run.view, {}, [] {}}, settings);
        run.composition->start();
        runTask(run.composition->shutdown());

        run.view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&run.view));
        // Without a started screen the library has no one answering the shell.
        bool answered = true;
        try {
            runTask(run.composition->shellChannel().invokeMethod(QStringLiteral("windowShown")));
        } catch (const std::exception &) {
            answered = false;
        }
        QVERIFY(!answered);
    }

    // The store's file left in the previous product folder is carried over
    // before the services read it: terms accepted there still count.
    void startRecoversTheProtectedStoreFirst()
    {
        QTemporaryDir home;
        QVERIFY(home.isValid());
        const QString local = QDir(home.path()).filePath("local");
        const QString roaming = QDir(home.path()).filePath("roaming");
        QVERIFY(QDir().mkpath(local) && QDir().mkpath(roaming));
        qputenv("ORVEXPROXY_REGISTRY_FILE", QDir(home.path()).filePath("registry.json").toLocal8Bit());

        const auto files = SecureCredentialStore::storageFiles(roaming);
        const QString companyFolder = QFileInfo(QFileInfo(files.dataFile).absolutePath()).absolutePath();
        const QString previous = QDir(companyFolder).filePath(QStringLiteral("OrvexProxy VPN/")
                                                              + QFileInfo(files.dataFile).fileName());
        {
            platform::FileProtectedStore store(previous, platform::createUserDataProtector(files.keyFile));
            SecureCredentialStore credentials(store, local);
            runTask(credentials.acceptTerms(AppController::kTermsVersion));
        }
        QVERIFY(QFile::exists(previous) && !QFile::exists(files.dataFile));

        RelayListener relay;
        const std::unique_ptr<TestHttpServer> information = informationService();
        CompositionSettings settings;
        settings.relayApiBaseUrl = relay.baseUrl();
        settings.ipInfoBaseUrl = information->baseUrl();
        settings.localAppData = local;
        settings.roamingAppData = roaming;
        Run &run = *m_runs.emplace_back(std::make_unique<Run>());
        run.composition = runTask(startApplication(ShellHost{run.view, {}, [] {}}, std::move(settings)));

        QFile recovered(files.dataFile);
        QFile original(previous);
        QVERIFY(recovered.open(QIODevice::ReadOnly) && original.open(QIODevice::ReadOnly));
        QCOMPARE(recovered.readAll(), original.readAll());
        // With the terms accepted, the shown home screen goes on to the relay.
        run.view.show();
        QVERIFY(waitUntil([&] { return relay.connections > 0; }, 20s));
        runTask(run.composition->shutdown());
    }
};

QTEST_MAIN(StartUpCompositionTest)
#include "test_start_up_composition.moc"
