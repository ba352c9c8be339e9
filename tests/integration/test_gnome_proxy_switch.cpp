// GNOME's proxy setting switched and given back for real: dconf's own service
// on the test's session bus, the values read back through gsettings and dconf,
// GLib's proxy resolver and Chromium (which follow the desktop's setting) sent
// through the local proxy, and Chromium's page fetched from the exit's address.
// Runs through tests/support/desktop-session --network.
#include "platform/desktop_proxy.h"
#include "services/desktop_proxy_switch.h"
#include "support/desktop_session.h"
#include "support/local_relay_network.h"
#include "support/run_task.h"
#include "support/test_http_server.h"
#include "support/test_tls.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

using namespace orvex;
using namespace orvex::test;

namespace {

// The local network's service and the exit's own address, in the namespace the session made.
const QHostAddress kLocalNetworkService(QStringLiteral("10.77.0.1"));
// Passed to startAgent as the exit's own address, then searched for in Chromium's page and
// compared with the peer address of every request the service recorded.
const QString kExitAddress = QStringLiteral("10.77.0.3");

// Reads one key through gsettings, which prints it in GVariant text form: strings keep their
// quotes ("'manual'") and numbers and booleans are bare ("1081", "false"). The result is trimmed
// of its trailing newline, and the comparisons below are written against that exact form.
QString gsettings(const QString &schema, const QString &key)
{
    return runCommand(QStringLiteral("gsettings"), {QStringLiteral("get"), schema, key}).output.trimmed();
}

// Dumps the whole /system/proxy/ subtree in dconf's keyfile form and leaves it untrimmed. That way
// it can be compared byte for byte with the text given to dconf load, and with an empty string
// when nothing is set.
QString dconfDump()
{
    return runCommand(QStringLiteral("dconf"), {QStringLiteral("dump"), QStringLiteral("/system/proxy/")}).output;
}

// What GLib's resolver answers for an outside address, as GNOME's programs ask it.
QString glibProxiesFor(const QString &url)
{
    // The script asks Gio's default resolver through Python's GObject bindings and prints the
    // proxies it returns, separated by spaces. The URL arrives as argv[1] instead of being spliced
    // into the script text.
    const QString script = QStringLiteral(
        "import sys, gi\n"
        "gi.require_version('Gio', '2.0')\n"
        "from gi.repository import Gio\n"
        "print(' '.join(Gio.ProxyResolver.get_default().lookup(sys.argv[1], None)))\n");
    // The desktop name is the only hint given, as it is for Chromium below. The resolver's answer
    // therefore comes from the desktop's setting that the switch wrote.
    const CommandResult result =
        runCommand(QStringLiteral("/usr/bin/python3"), {QStringLiteral("-c"), script, url},
                   {QStringLiteral("XDG_CURRENT_DESKTOP=GNOME")});
    // On failure it returns a marker carrying Python's error output. A failing QCOMPARE then shows
    // why the lookup failed, and the marker can never equal an expected proxy list.
    return result.exitCode == 0 ? result.output.trimmed() : QStringLiteral("<failed: %1>").arg(result.errors);
}

} // namespace

// Each test starts from an empty /system/proxy/ and a temporary folder of its own, both set up in
// init(). The switch's backup file is kept in that folder, so one test's backup is never seen by
// another test's existence checks.
class GnomeProxySwitchTest : public QObject
{
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> m_dir;

    // A switch to the local proxy on `ports`; those of the values read back
    // unless a test runs a local proxy.
    std::unique_ptr<DesktopProxySwitch> makeSwitch(const ClientPorts &ports = {1080, 1081}) const
    {
        // The store is GNOME's dconf store. The backup path comes from the same folder and name
        // that backupFile() uses, so the tests can check that the file appears on enable and is
        // gone afterwards. With the default ports, the HTTP port is read back as 1081 and the
        // SOCKS port as 1080.
        return std::make_unique<DesktopProxySwitch>(
            platform::openDesktopProxyStore(platform::DesktopProxySetting::Gnome, {}),
            DesktopProxySwitch::backupFileIn(m_dir->path(), QStringLiteral("gnome")),
            platform::LocalProxyAddresses{QStringLiteral("127.0.0.1"), ports.http, ports.socks});
    }

    // Recomputes the switch's backup path, so the checks after disable or restoreStale need no
    // switch object.
    QString backupFile() const { return DesktopProxySwitch::backupFileIn(m_dir->path(), QStringLiteral("gnome")); }

private slots:
    void initTestCase()
    {
        // A failing initTestCase stops every test in the class, so none of them ever writes to a
        // dconf outside the private session.
        QVERIFY2(inPrivateDesktopSession(), "run through tests/support/desktop-session: it would switch your desktop");
    }

    void init()
    {
        m_dir = std::make_unique<QTemporaryDir>();
        QVERIFY(m_dir->isValid());
        // dconf reset -f clears the whole subtree, so every row starts from dconf's defaults, and
        // the "nothing set" row can expect an empty dump before and after.
        QCOMPARE(runCommand(QStringLiteral("dconf"), {QStringLiteral("reset"), QStringLiteral("-f"),
                                                      QStringLiteral("/system/proxy/")})
                     .exitCode,
                 0);
    }

    // Each row gives the dconf text loaded before enabling and the ignore-hosts list expected
    // while switched. The loopback entries come after any exceptions the user had, and they are
    // also added to a list that was explicitly empty.
    void switchesAndPutsBackExactly_data()
    {
        QTest::addColumn<QString>("initial");
        QTest::addColumn<QString>("ignoredWhileSwitched");
        QTest::newRow("nothing set") << QString() << "['localhost', '127.0.0.0/8', '::1']";
        // The user's own proxy with a password: the password is never offered
        // to the local proxy, and it is there again afterwards.
        QTest::newRow("own proxy with a password, exceptions and a PAC address")
            << QStringLiteral("[/]\n"
                              "autoconfig-url='http://wpad.corp.test/proxy.pac'\n"
                              "ignore-hosts=['intranet.corp.test', '10.0.0.0/8']\n"
                              "mode='auto'\n"
                              "\n"
                              "[http]\n"
                              "authentication-password='secret'\n"
                              "authentication-user='alice'\n"
                              "host='proxy.corp.test'\n"
                              "port=3128\n"
                              "use-authentication=true\n"
                              "\n"
                              "[socks]\n"
                              "host='socks.corp.test'\n"
                              "port=1085\n")
            << "['intranet.corp.test', '10.0.0.0/8', 'localhost', '127.0.0.0/8', '::1']";
        // The empty list is written in dconf's typed form, @as []. Because the final dump must
        // equal this text, keys the user set explicitly have to come back as written keys, not
        // just as defaults.
        QTest::newRow("switched off, no exceptions at all")
            << QStringLiteral("[/]\nignore-hosts=@as []\nmode='none'\nuse-same-proxy=true\n")
            << "['localhost', '127.0.0.0/8', '::1']";
    }

    void switchesAndPutsBackExactly()
    {
        QFETCH(QString, initial);
        QFETCH(QString, ignoredWhileSwitched);
        // The empty row loads nothing and relies on the reset done in init().
        if (!initial.isEmpty()) {
            QCOMPARE(runCommand(QStringLiteral("dconf"), {QStringLiteral("load"), QStringLiteral("/system/proxy/")}, {},
                                initial.toUtf8())
                         .exitCode,
                     0);
        }
        // Confirms that the loaded text dumps back unchanged before switching. The final
        // comparison then tests the switch rather than dconf's formatting.
        QCOMPARE(dconfDump(), initial);

        const auto proxySwitch = makeSwitch();
        runTask(proxySwitch->enable());
        QVERIFY(QFile::exists(backupFile()));
        const QString proxy = QStringLiteral("org.gnome.system.proxy");
        // While switched, mode is manual and the PAC address is cleared. use-same-proxy is off, so
        // the http, https and socks groups each carry their own host and port.
        QCOMPARE(gsettings(proxy, "mode"), QStringLiteral("'manual'"));
        QCOMPARE(gsettings(proxy, "use-same-proxy"), QStringLiteral("false"));
        QCOMPARE(gsettings(proxy, "autoconfig-url"), QStringLiteral("''"));
        QCOMPARE(gsettings(proxy, "ignore-hosts"), ignoredWhileSwitched);
        QCOMPARE(gsettings(proxy + ".http", "host"), QStringLiteral("'127.0.0.1'"));
        QCOMPARE(gsettings(proxy + ".http", "port"), QStringLiteral("1081"));
        QCOMPARE(gsettings(proxy + ".http", "use-authentication"), QStringLiteral("false"));
        QCOMPARE(gsettings(proxy + ".https", "host"), QStringLiteral("'127.0.0.1'"));
        QCOMPARE(gsettings(proxy + ".https", "port"), QStringLiteral("1081"));
        QCOMPARE(gsettings(proxy + ".socks", "host"), QStringLiteral("'127.0.0.1'"));
        QCOMPARE(gsettings(proxy + ".socks", "port"), QStringLiteral("1080"));
        // Beyond the keys themselves, checks that a GLib program actually resolves an outside URL
        // to the HTTP listener on 1081.
        QCOMPARE(glibProxiesFor(QStringLiteral("http://outside.example/")), QStringLiteral("http://127.0.0.1:1081"));

        runTask(proxySwitch->disable());
        // After disable, the whole subtree must match the text loaded, password and PAC address
        // included, and the backup file must be removed.
        QCOMPARE(dconfDump(), initial);
        QVERIFY(!QFile::exists(backupFile()));
    }

    // A run killed while switched: the next start's switch puts it all back.
    void theNextStartRestoresWhatACrashLeft()
    {
        // The http host is set while mode is none. Restoring must therefore bring back values that
        // the mode alone does not show.
        const QString initial = QStringLiteral("[/]\nmode='none'\n\n[http]\nhost='proxy.corp.test'\nport=3128\n");
        QCOMPARE(runCommand(QStringLiteral("dconf"), {QStringLiteral("load"), QStringLiteral("/system/proxy/")}, {},
                            initial.toUtf8())
                     .exitCode,
                 0);
        // The switch is destroyed right after enable without disable. This leaves the switched
        // values and the backup file in place, as a killed run would.
        runTask(makeSwitch()->enable());
        QCOMPARE(gsettings(QStringLiteral("org.gnome.system.proxy"), QStringLiteral("mode")), QStringLiteral("'manual'"));

        // A new switch finds the backup through the same path and puts the saved values back,
        // deleting the backup afterwards.
        runTask(makeSwitch()->restoreStale());
        QCOMPARE(dconfDump(), initial);
        QVERIFY(!QFile::exists(backupFile()));
    }

    // Chromium, told nothing but the desktop's name, fetches a page of the
    // local network through the local proxy, the relay and an exit: the
    // service sees the exit's address.
    void chromiumLeavesFromTheExit()
    {
        TestCertificateAuthority ca;
        LocalRelayNetwork network(ca);
        network.startRelay();
        // The handler answers with the peer address as the body, so the page Chromium prints names
        // the address the connection came from.
        TestHttpServer service(std::nullopt, kLocalNetworkService);
        service.setHandler([](const RecordedRequest &request) {
            ScriptedResponse response;
            response.headers = {{"Content-Type", "text/plain"}};
            response.body = request.peerAddress.toString().toUtf8();
            return response;
        });
        // The last argument lists the ports the exit may reach, here only the service's port.
        auto exitAgent = network.startAgent(QString::fromLatin1(kTokyoExit.token), kExitAddress, true,
                                       QString::number(service.port()));
        QVERIFY(exitAgent->waitForErrorText(QStringLiteral("contributor authenticated; sharing is active")));
        ClientPorts ports;
        // The ports the client actually listens on are filled into ports, and the switch below is
        // built from them instead of the defaults.
        auto client = network.startClientOnFreePorts(QString::fromLatin1(kKnownConsumerToken), QStringLiteral("JP"), ports);
        QVERIFY(client->waitForErrorText(QStringLiteral("local proxy listening")));

        const auto proxySwitch = makeSwitch(ports);
        runTask(proxySwitch->enable());
        const QString page = service.baseUrl() + QStringLiteral("/");
        // The resolver must point at the client's own HTTP port for the page's address.
        QCOMPARE(glibProxiesFor(page), QStringLiteral("http://127.0.0.1:%1").arg(ports.http));
        // No proxy flag is given, only the desktop name in the environment. The other flags turn
        // off first-run, sync and background traffic, and the profile lives in the temporary
        // folder. --dump-dom prints the page to standard output.
        const CommandResult chromium = runCommand(
            QStringLiteral("chromium"),
            {QStringLiteral("--headless"), QStringLiteral("--no-sandbox"), QStringLiteral("--disable-gpu"),
             QStringLiteral("--disable-quic"), QStringLiteral("--no-first-run"),
             QStringLiteral("--disable-background-networking"), QStringLiteral("--disable-component-update"),
             QStringLiteral("--disable-sync"), QStringLiteral("--password-store=basic"),
             QStringLiteral("--disable-features=NetworkTimeServiceQuerying"),
             QStringLiteral("--user-data-dir=") + m_dir->filePath("chromium"),
             QStringLiteral("--dump-dom"), page},
            {QStringLiteral("XDG_CURRENT_DESKTOP=GNOME")});
        // Disabled before any check, because a failing QVERIFY returns from the test and would
        // otherwise leave the desktop switched.
        runTask(proxySwitch->disable());

        // On failure, the message shows the page and the last 2000 characters of Chromium's error
        // output.
        QVERIFY2(chromium.output.contains(kExitAddress), qPrintable(chromium.output + chromium.errors.right(2000)));
        // Every recorded request, not just one, must come from the exit, so no fetch went to the
        // service directly.
        QVERIFY(!service.requests().isEmpty());
        for (const RecordedRequest &request : service.requests())
            QCOMPARE(request.peerAddress.toString(), kExitAddress);
        // The dump is empty here because init() reset the subtree and disable restores exactly
        // that.
        QCOMPARE(dconfDump(), QString());
    }
};

QTEST_GUILESS_MAIN(GnomeProxySwitchTest)
#include "test_gnome_proxy_switch.moc"
