/*
 * Tests FileProtectedStore, which keeps named string values in one data file sealed by a
 * DataProtector whose key lives in a separate file under the same temporary store directory. Each
 * test starts with that directory removed and opens new store objects through store(), so a second
 * object sees only what the first put on disk. Covered are the round trip and sealing, the
 * owner-only key file, deletion of a data file that fails to open or parse, keeping data when the
 * key cannot be read, and replacing a damaged key on the next write.
 */
#include "core/errors.h"
#include "core/json.h"
#include "platform/data_protector.h"
#include "platform/protected_store.h"
#include "support/test_files.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <QtTest>

#include <sys/stat.h>

using namespace orvex;
using namespace orvex::test;
using namespace orvex::platform;

class ProtectedStoreTest : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_dir;
    QString dataFile() const { return m_dir.filePath(QStringLiteral("store/OrvexProxy/data.dat")); }
    QString keyFile() const { return m_dir.filePath(QStringLiteral("store/protection.key")); }
    // A new store and protector on every call; nothing is cached between calls.
    FileProtectedStore store() const { return FileProtectedStore(dataFile(), createUserDataProtector(keyFile())); }

private slots:
    void init()
    {
        QVERIFY(m_dir.isValid());
        // init runs before each test, so key and data file are created afresh every time.
        QDir(m_dir.filePath(QStringLiteral("store"))).removeRecursively();
    }

    void valuesRoundTripAndStaySealed()
    {
        // Non-ASCII characters check that the value round-trips through UTF-8.
        const QString token = QStringLiteral("tok-\u00e9\u4e2d-7f3a9c");
        {
            FileProtectedStore first = store();
            QCOMPARE(first.read(QStringLiteral("consumer")), std::nullopt);
            first.write(QStringLiteral("consumer"), token);
            first.write(QStringLiteral("contributor"), QStringLiteral("second"));
            first.remove(QStringLiteral("contributor"));
            // Removing a name that was never written must not throw.
            first.remove(QStringLiteral("never-written"));
        }
        // A second object over the same files proves the values came from disk.
        FileProtectedStore second = store();
        QCOMPARE(second.read(QStringLiteral("consumer")), std::optional<QString>(token));
        QCOMPARE(second.read(QStringLiteral("contributor")), std::nullopt);

        const QByteArray onDisk = readBytes(dataFile());
        QVERIFY(!onDisk.isEmpty());
        QVERIFY(!onDisk.contains(token.toUtf8()));
        QVERIFY(!onDisk.contains("7f3a9c"));
        // Names are sealed along with values, so neither shows up in the plain file bytes.
        QVERIFY(!onDisk.contains("consumer"));
    }

    void keyFileIsForTheOwnerOnly()
    {
        store().write(QStringLiteral("k"), QStringLiteral("v"));
        struct stat info = {};
        QCOMPARE(::stat(QFile::encodeName(keyFile()).constData(), &info), 0);
        // Only the permission bits are compared: 0600, read and write for the owner alone.
        QCOMPARE(info.st_mode & 0777, mode_t(0600));
    }

    void untrustedDataFileIsDeletedAndTheReadFails_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("sealed under another key") << QStringLiteral("foreign");
        QTest::newRow("random bytes") << QStringLiteral("random");
        QTest::newRow("one byte altered") << QStringLiteral("altered");
        QTest::newRow("sealed JSON array") << QStringLiteral("array");
        QTest::newRow("sealed text that is not JSON") << QStringLiteral("text");
        QTest::newRow("sealed invalid UTF-8") << QStringLiteral("utf8");
    }

    void untrustedDataFileIsDeletedAndTheReadFails()
    {
        QFETCH(QString, kind);
        store().write(QStringLiteral("consumer"), QStringLiteral("mine"));
        const QByteArray good = readBytes(dataFile());
        // ours shares the store's key file, so the array, text and UTF-8 rows are properly sealed
        // yet are not a JSON object of strings.
        std::unique_ptr<DataProtector> ours = createUserDataProtector(keyFile());
        QByteArray planted;
        if (kind == QLatin1String("foreign"))
            planted = createUserDataProtector(m_dir.filePath(QStringLiteral("store/other.key")))
                          ->protect(R"({"consumer":"theirs"})");
        else if (kind == QLatin1String("random"))
            planted = QByteArray::fromHex("4f505853318a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f9");
        else if (kind == QLatin1String("altered")) {
            planted = good;
            // Flips the low bit of the third-last byte of the good file; the seal check must
            // reject it.
            planted[planted.size() - 3] = char(planted.at(planted.size() - 3) ^ 0x01);
        } else if (kind == QLatin1String("array"))
            planted = ours->protect(R"(["consumer","theirs"])");
        else if (kind == QLatin1String("text"))
            planted = ours->protect("consumer=theirs");
        else
            planted = ours->protect("{\"consumer\":\"\xff\"}");
        writeBytes(dataFile(), planted);

        FileProtectedStore opened = store();
        // Every kind must fail the same way: AppError on read, and the data file deleted.
        QVERIFY_THROWS_EXCEPTION(AppError, opened.read(QStringLiteral("consumer")));
        QVERIFY(!QFile::exists(dataFile()));
        // Afterwards the store is empty and usable again under the same key.
        QCOMPARE(opened.read(QStringLiteral("consumer")), std::nullopt);
        opened.write(QStringLiteral("consumer"), QStringLiteral("again"));
        QCOMPARE(store().read(QStringLiteral("consumer")), std::optional<QString>(QStringLiteral("again")));
    }

    void unreadableKeyKeepsTheData()
    {
        store().write(QStringLiteral("consumer"), QStringLiteral("mine"));
        const QByteArray sealed = readBytes(dataFile());
        const QString moved = keyFile() + QStringLiteral(".saved");
        QVERIFY(QFile::rename(keyFile(), moved));
        QVERIFY(QDir().mkpath(keyFile())); // exists, but cannot be read as a file

        QVERIFY_THROWS_EXCEPTION(AppError, store().read(QStringLiteral("consumer")));
        // The key was unreadable rather than wrong, so the sealed file must stay byte for byte for
        // the restored key to open it.
        QCOMPARE(readBytes(dataFile()), sealed);

        QVERIFY(QDir(keyFile()).removeRecursively());
        QVERIFY(QFile::rename(moved, keyFile()));
        QCOMPARE(store().read(QStringLiteral("consumer")), std::optional<QString>(QStringLiteral("mine")));
    }

    void damagedKeyIsReplacedOnTheNextWrite()
    {
        store().write(QStringLiteral("consumer"), QStringLiteral("mine"));
        // Five bytes replace the key and cannot form a valid key; a freshly made key is 32 bytes,
        // as checked at the end.
        writeBytes(keyFile(), "short");

        FileProtectedStore opened = store();
        QVERIFY_THROWS_EXCEPTION(AppError, opened.read(QStringLiteral("consumer")));
        QVERIFY(!QFile::exists(dataFile()));
        // Nothing sealed under the damaged key can ever open, so a new key
        // loses nothing; keeping it would fail every later write.
        opened.write(QStringLiteral("consumer"), QStringLiteral("fresh"));
        QCOMPARE(store().read(QStringLiteral("consumer")), std::optional<QString>(QStringLiteral("fresh")));
        QCOMPARE(QFileInfo(keyFile()).size(), qint64(32));
    }
};

QTEST_GUILESS_MAIN(ProtectedStoreTest)
#include "test_protected_store.moc"
