// KDE's proxy setting switched and given back: kioslaverc in the session's
// own config folder, read as bytes, and the signal that makes running KDE
// programs re-read it, heard by a listener on the test's session bus.
// Runs through tests/support/desktop-session.
#include "platform/desktop_proxy.h"
#include "services/desktop_proxy_switch.h"
#include "support/desktop_session.h"
#include "support/run_task.h"
#include "support/test_files.h"

#include <QDBusConnection>
#include <QTemporaryDir>
#include <QtTest>

using namespace orvex;
using namespace orvex::test;

namespace {

// Counts the signal on a connection of its own, as another program would.
class ReparseListener : public QObject
{
    Q_OBJECT
public:
    // Opens a separately named connection, so the signal reaches the listener over the bus the way
    // it reaches another program.
    ReparseListener()
        : m_bus(QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("kio-listener")))
    {
        // The empty service name matches any sender. reparse(QString) receives the protocol
        // argument each signal carries.
        m_connected = m_bus.connect(QString(), QStringLiteral("/KIO/Scheduler"), QStringLiteral("org.kde.KIO.Scheduler"),
                                    QStringLiteral("reparseSlaveConfiguration"), this, SLOT(reparse(QString)));
    }
    // A connection is looked up by its name. Dropping it here means the next test's listener opens
    // a new connection instead of getting this one back.
    ~ReparseListener() override { QDBusConnection::disconnectFromBus(QStringLiteral("kio-listener")); }

    bool connected() const { return m_connected; }
    QStringList received;   // the protocol each signal names; empty: all of them

public slots:
    void reparse(const QString &protocol) { received.append(protocol); }

private:
    QDBusConnection m_bus;
    bool m_connected = false;
};

// The exact bytes expected when no file existed, with keys in the order the switch writes them.
// Host and port are separated by a space, and ProxyType is 1, as in every switched row.
const QByteArray kSwitchedAlone = "[Proxy Settings]\n"
                                  "ProxyType=1\n"
                                  "httpProxy=http://127.0.0.1 1081\n"
                                  "httpsProxy=http://127.0.0.1 1081\n"
                                  "socksProxy=socks://127.0.0.1 1080\n"
                                  "NoProxyFor=localhost,127.0.0.1,::1\n"
                                  "ReversedException=false\n"
                                  "Proxy Config Script=\n";

} // namespace

// The store gets the test folder's config subfolder, so the kioslaverc that is written and
// signalled about is the test's own file.
class KdeProxySwitchTest : public QObject
{
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> m_dir;

    QString kioslaverc() const { return m_dir->filePath(QStringLiteral("config/kioslaverc")); }
    QString backupFile() const { return DesktopProxySwitch::backupFileIn(m_dir->path(), QStringLiteral("kde")); }

    std::unique_ptr<DesktopProxySwitch> makeSwitch() const
    {
        // Fixed ports, HTTP 1081 and SOCKS 1080, matching the bytes in each row's switched column.
        return std::make_unique<DesktopProxySwitch>(
            platform::openDesktopProxyStore(platform::DesktopProxySetting::Kde, {m_dir->filePath("config")}),
            backupFile(), platform::LocalProxyAddresses{QStringLiteral("127.0.0.1"), 1081, 1080});
    }

private slots:
    void initTestCase()
    {
        // A failing initTestCase stops every test, so no reparse signal reaches a real desktop's
        // bus.
        QVERIFY2(inPrivateDesktopSession(), "run through tests/support/desktop-session: it would signal your desktop");
    }

    void init()
    {
        // A fresh folder per test, so each starts without a kioslaverc or a backup file.
        m_dir = std::make_unique<QTemporaryDir>();
        QVERIFY(m_dir->isValid());
    }

    // Each row gives the file's bytes before enabling and the exact bytes expected while switched.
    // After disable, the file must read back as the initial column again.
    void switchesAndPutsBackExactly_data()
    {
        QTest::addColumn<QByteArray>("initial");   // "<absent>": no file
        QTest::addColumn<QByteArray>("switched");
        QTest::newRow("no file") << QByteArray("<absent>") << kSwitchedAlone;
        // Other groups stay as they are; the user's exceptions stay, with the loopback added.
        QTest::newRow("a PAC address among other groups")
            << QByteArray("[General]\nfoo=bar\n\n"
                          "[Proxy Settings]\nProxyType=2\nProxy Config Script=http://wpad.corp.test/proxy.pac\n"
                          "NoProxyFor=intranet.corp.test, localhost\n\n"
                          "[Cache]\nsize=1\n")
            << QByteArray("[General]\nfoo=bar\n\n"
                          "[Proxy Settings]\nProxyType=1\nProxy Config Script=\n"
                          "NoProxyFor=intranet.corp.test,localhost,127.0.0.1,::1\n"
                          "httpProxy=http://127.0.0.1 1081\nhttpsProxy=http://127.0.0.1 1081\n"
                          "socksProxy=socks://127.0.0.1 1080\nReversedException=false\n\n"
                          "[Cache]\nsize=1\n");
        // An inverted list named the only hosts to proxy: they are not kept as exceptions.
        QTest::newRow("inverted exceptions, a flagged entry")
            << QByteArray("[Proxy Settings]\nNoProxyFor=*.corp.test\nReversedException=true\n"
                          "httpProxy[$e]=http://$PROXY_HOST 3128\nProxyType=1\n")
            << QByteArray("[Proxy Settings]\nNoProxyFor=localhost,127.0.0.1,::1\nReversedException=false\n"
                          "httpProxy=http://127.0.0.1 1081\nProxyType=1\n"
                          "httpsProxy=http://127.0.0.1 1081\nsocksProxy=socks://127.0.0.1 1080\n"
                          "Proxy Config Script=\n");
    }

    void switchesAndPutsBackExactly()
    {
        QFETCH(QByteArray, initial);
        QFETCH(QByteArray, switched);
        // The marker row writes no file, so enable starts from a missing kioslaverc.
        if (initial != "<absent>")
            writeBytes(kioslaverc(), initial);
        // The listener is connected before enable, so the first signal cannot be missed.
        ReparseListener listener;
        QVERIFY(listener.connected());

        const auto proxySwitch = makeSwitch();
        runTask(proxySwitch->enable());
        QCOMPARE(readBytes(kioslaverc()), switched);
        QVERIFY(QFile::exists(backupFile()));
        // The wait is needed because the signal arrives asynchronously. Exactly one signal with an
        // empty protocol, meaning all protocols, is expected after enable.
        QVERIFY(waitUntil([&] { return listener.received == QStringList{QString()}; }));

        runTask(proxySwitch->disable());
        QCOMPARE(readBytes(kioslaverc()), initial);
        QVERIFY(!QFile::exists(backupFile()));
        // Disable sends a second signal of the same kind, which makes two in all.
        QVERIFY(waitUntil([&] { return listener.received == QStringList{QString(), QString()}; }));
    }

    // A run killed while switched: the next start puts the file back.
    void theNextStartRestoresWhatACrashLeft()
    {
        const QByteArray initial = "[Proxy Settings]\nProxyType=0\n";
        writeBytes(kioslaverc(), initial);
        // The switch is destroyed after enable without disable, leaving the changed file and the
        // backup behind.
        runTask(makeSwitch()->enable());
        QVERIFY(readBytes(kioslaverc()) != initial);

        // A new switch built over the same folder and backup path restores the bytes and removes
        // the backup.
        runTask(makeSwitch()->restoreStale());
        QCOMPARE(readBytes(kioslaverc()), initial);
        QVERIFY(!QFile::exists(backupFile()));
    }
};

QTEST_GUILESS_MAIN(KdeProxySwitchTest)
#include "test_kde_proxy_switch.moc"
