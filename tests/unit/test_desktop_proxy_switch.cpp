// The backup discipline of a Linux desktop's proxy switch, over a store kept
// in memory (the real GNOME and KDE stores have tests of their own), and the
// choice of the desktop's setting from XDG_CURRENT_DESKTOP.
#include "core/errors.h"
#include "platform/desktop_proxy.h"
#include "services/desktop_proxy_switch.h"
#include "support/run_task.h"
#include "support/test_files.h"

#include <QDir>
#include <QTemporaryDir>
#include <QtTest>

using namespace orvex;
using namespace orvex::test;

// Registers std::optional<QString> with Qt's meta-type system so it can be used as a test data
// column and fetched with QFETCH.
Q_DECLARE_METATYPE(std::optional<QString>)

namespace {

// A desktop with three values; every write is recorded with whether the
// backup file existed at that moment, and chosen writes fail.
class MemoryStore final : public platform::DesktopProxyStore
{
public:
    // The test and every MemoryStore made by makeSwitch hold this state through a shared_ptr.
    // Values and the write log therefore carry over from one switch object to the next, as they
    // would across restarts.
    struct Shared
    {
        Json values;
        QString backupFile;
        QStringList writes;   // "values as JSON|backup present"
        QList<int> refusedWrites;   // numbered from 1
    };

    explicit MemoryStore(std::shared_ptr<Shared> shared)
        : m_shared(std::move(shared))
    {
    }

    QString name() const override { return QStringLiteral("memory"); }
    QStringList keys() const override { return {"mode", "host", "exceptions"}; }
    Json read() override { return m_shared->values; }
    Json switchedValues(const platform::LocalProxyAddresses &addresses) override
    {
        return Json{{"mode", "manual"},
                    {"host", json::toStd(addresses.host + QLatin1Char(':') + QString::number(addresses.httpPort))},
                    {"exceptions", nullptr}};
    }
    // Each write is logged before the refusal check, so a refused write still counts and still
    // appears in the log. Values change only when the write goes through. The log also records
    // whether the backup file existed at that moment.
    void write(const Json &values) override
    {
        m_shared->writes.append(QString::fromUtf8(json::dump(values)) + QLatin1Char('|')
                                + (QFile::exists(m_shared->backupFile) ? "backup" : "no backup"));
        // This is the 1-based number of the write, counting the current one, and it is matched
        // against refusedWrites.
        const int number = static_cast<int>(m_shared->writes.size());
        if (m_shared->refusedWrites.contains(number))
            throw PlainError(QStringLiteral("write %1 refused").arg(number));
        m_shared->values = values;
    }

private:
    std::shared_ptr<Shared> m_shared;
};

// The user's settings before any switch. The null host checks that an unset value survives the
// backup and restore.
const Json kUsersOwn{{"mode", "auto"}, {"host", nullptr}, {"exceptions", "intranet"}};

} // namespace

class DesktopProxySwitchTest : public QObject
{
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> m_dir;
    std::shared_ptr<MemoryStore::Shared> m_store;

    QString backupFile() const { return m_store->backupFile; }

    std::unique_ptr<DesktopProxySwitch> makeSwitch() const
    {
        // The store's switchedValues uses the HTTP port, which the expected writes show as 1081.
        return std::make_unique<DesktopProxySwitch>(std::make_unique<MemoryStore>(m_store), backupFile(),
                                                    platform::LocalProxyAddresses{"127.0.0.1", 1081, 1080});
    }

    // Returns the displayText of any AppError thrown by action, or "<no error>" if it finishes.
    // Exceptions of other types propagate.
    static QString message(const std::function<void()> &action)
    {
        try {
            action();
        } catch (const AppError &error) {
            return error.displayText();
        }
        return QStringLiteral("<no error>");
    }

private slots:
    // Each test gets a fresh temporary folder and fresh shared state, with values reset to
    // kUsersOwn and a backup path named after the "memory" store.
    void init()
    {
        m_dir = std::make_unique<QTemporaryDir>();
        QVERIFY(m_dir->isValid());
        m_store = std::make_shared<MemoryStore::Shared>();
        m_store->values = kUsersOwn;
        m_store->backupFile = DesktopProxySwitch::backupFileIn(m_dir->path(), QStringLiteral("memory"));
    }

    void backupFileLivesInTheProductFolder()
    {
        // The backup path is <base>/OrvexProxy/<name>-proxy-backup.json. With an empty base, the
        // system temp folder is used instead.
        QCOMPARE(DesktopProxySwitch::backupFileIn(QStringLiteral("/home/u/.local/share"), QStringLiteral("gnome")),
                 QStringLiteral("/home/u/.local/share/OrvexProxy/gnome-proxy-backup.json"));
        QCOMPARE(DesktopProxySwitch::backupFileIn(QString(), QStringLiteral("kde")),
                 QDir::tempPath() + QStringLiteral("/OrvexProxy/kde-proxy-backup.json"));
    }

    // The backup is on disk, with every value, before the first change; the
    // restore writes back exactly that, an unset value as unset, and removes it.
    void switchesAfterTheBackupAndRestoresExactly()
    {
        const auto proxySwitch = makeSwitch();
        runTask(proxySwitch->enable());
        QCOMPARE(readBytes(backupFile()), QByteArray(R"({"mode":"auto","host":null,"exceptions":"intranet"})"));
        QCOMPARE(m_store->writes,
                 QStringList{R"({"mode":"manual","host":"127.0.0.1:1081","exceptions":null}|backup)"});
        QVERIFY(proxySwitch->enabled());

        // Enabling an already enabled switch writes nothing.
        runTask(proxySwitch->enable());
        QCOMPARE(m_store->writes.size(), 1);

        runTask(proxySwitch->disable());
        QCOMPARE(m_store->values, kUsersOwn);
        // The restore happens while the backup still exists, and the backup is removed only
        // afterwards. A second disable below writes nothing.
        QCOMPARE(m_store->writes.last(), QStringLiteral(R"({"mode":"auto","host":null,"exceptions":"intranet"}|backup)"));
        QVERIFY(!QFile::exists(backupFile()));
        QVERIFY(!proxySwitch->enabled());

        runTask(proxySwitch->disable());
        QCOMPARE(m_store->writes.size(), 2);
    }

    // A failed switch puts back what was saved and reports its own error; a
    // failed rollback reports that error and keeps the backup for the next start.
    void aFailedSwitchRollsBack_data()
    {
        // In the first row, write 1 (the switch) is refused, the rollback (write 2) succeeds, the
        // error is write 1's and the backup is removed. In the second row both are refused, the
        // rollback's error is reported and the backup is kept.
        QTest::addColumn<QList<int>>("refusedWrites");
        QTest::addColumn<QString>("error");
        QTest::addColumn<bool>("backupLeft");
        QTest::newRow("switch refused, rollback done") << QList<int>{1} << "Exception: write 1 refused" << false;
        QTest::newRow("switch and rollback refused") << QList<int>{1, 2} << "Exception: write 2 refused" << true;
    }
    void aFailedSwitchRollsBack()
    {
        QFETCH(QList<int>, refusedWrites);
        QFETCH(QString, error);
        QFETCH(bool, backupLeft);
        m_store->refusedWrites = refusedWrites;
        const auto proxySwitch = makeSwitch();
        QCOMPARE(message([&] { runTask(proxySwitch->enable()); }), error);
        // Both rows make exactly two writes: the switch, then the rollback to the user's values
        // while the backup is present.
        QCOMPARE(m_store->writes.size(), 2);
        QCOMPARE(m_store->writes.last(), QStringLiteral(R"({"mode":"auto","host":null,"exceptions":"intranet"}|backup)"));
        QCOMPARE(QFile::exists(backupFile()), backupLeft);
        QVERIFY(!proxySwitch->enabled());
    }

    // What a killed run left behind goes back at the next start, and before
    // a new switch, so that the backup never holds switched values.
    void aStaleBackupIsRestored()
    {
        // The temporary switch is destroyed right after enable, without a disable, so the backup
        // is left on disk as if the run had been killed.
        runTask(makeSwitch()->enable());
        QVERIFY(QFile::exists(backupFile()));
        m_store->writes.clear();

        const auto nextStart = makeSwitch();
        runTask(nextStart->restoreStale());
        QCOMPARE(m_store->values, kUsersOwn);
        QVERIFY(!QFile::exists(backupFile()));
        runTask(nextStart->restoreStale());
        // The second restoreStale finds no backup and writes nothing, so the count stays at the
        // one restore write.
        QCOMPARE(m_store->writes.size(), 1);

        // Another run is abandoned while enabled. A new switch's enable must still leave the
        // backup with the user's own values, not the switched ones.
        runTask(makeSwitch()->enable());
        const auto anotherStart = makeSwitch();
        runTask(anotherStart->enable());
        QCOMPARE(readBytes(backupFile()), QByteArray(R"({"mode":"auto","host":null,"exceptions":"intranet"})"));
    }

    void aDamagedBackupIsRefusedAndKept_data()
    {
        QTest::addColumn<QByteArray>("backup");
        // Rows cover a truncated document, an array, a missing key, an extra key, and a value that
        // is neither a string nor null.
        QTest::newRow("not JSON") << QByteArray("{\"mode\":");
        QTest::newRow("not an object") << QByteArray(R"(["auto",null,"intranet"])");
        QTest::newRow("a key missing") << QByteArray(R"({"mode":"auto","host":null})");
        QTest::newRow("a key too many") << QByteArray(R"({"mode":"auto","host":null,"exceptions":"","other":""})");
        QTest::newRow("a number") << QByteArray(R"({"mode":"auto","host":8080,"exceptions":"intranet"})");
    }
    void aDamagedBackupIsRefusedAndKept()
    {
        QFETCH(QByteArray, backup);
        writeBytes(backupFile(), backup);
        const auto proxySwitch = makeSwitch();
        // Every damaged form gives the same FormatError text. The backup keeps its bytes, and the
        // store receives no write.
        QCOMPARE(message([&] { runTask(proxySwitch->restoreStale()); }),
                 QStringLiteral("FormatException: Invalid OrvexProxy proxy backup."));
        QCOMPARE(readBytes(backupFile()), backup);
        QVERIFY(m_store->writes.isEmpty());
    }

    void proxySetByHandSwitchesNothing()
    {
        ProxySetByHand byHand;
        QVERIFY(!byHand.switchesDesktopSetting());
        QVERIFY(makeSwitch()->switchesDesktopSetting());
    }

    void desktopChoosesTheSetting_data()
    {
        QTest::addColumn<std::optional<QString>>("desktop");
        QTest::addColumn<int>("setting");
        // The settings are compared as ints, because the column holds an int.
        const int gnome = int(platform::DesktopProxySetting::Gnome);
        const int kde = int(platform::DesktopProxySetting::Kde);
        const int none = int(platform::DesktopProxySetting::None);
        // Names are matched regardless of case, and entries are separated by colons, where the
        // first recognised entry decides. Cinnamon, Budgie, Unity and Pantheon map to the GNOME
        // setting. Unknown names, an empty value and an unset variable give None.
        QTest::newRow("GNOME") << std::optional<QString>("GNOME") << gnome;
        QTest::newRow("Ubuntu's GNOME") << std::optional<QString>("ubuntu:GNOME") << gnome;
        QTest::newRow("Cinnamon") << std::optional<QString>("X-Cinnamon") << gnome;
        QTest::newRow("Budgie") << std::optional<QString>("Budgie:GNOME") << gnome;
        QTest::newRow("Unity") << std::optional<QString>("Unity") << gnome;
        QTest::newRow("Pantheon") << std::optional<QString>("Pantheon") << gnome;
        QTest::newRow("lower case") << std::optional<QString>("gnome") << gnome;
        QTest::newRow("KDE") << std::optional<QString>("KDE") << kde;
        QTest::newRow("the first known name decides") << std::optional<QString>("KDE:GNOME") << kde;
        QTest::newRow("XFCE") << std::optional<QString>("XFCE") << none;
        QTest::newRow("a window manager") << std::optional<QString>("i3") << none;
        QTest::newRow("empty") << std::optional<QString>("") << none;
        QTest::newRow("unset") << std::optional<QString>() << none;
    }
    void desktopChoosesTheSetting()
    {
        QFETCH(std::optional<QString>, desktop);
        QFETCH(int, setting);
        QCOMPARE(int(platform::desktopProxySetting(desktop)), setting);
    }
};

QTEST_GUILESS_MAIN(DesktopProxySwitchTest)
#include "test_desktop_proxy_switch.moc"
