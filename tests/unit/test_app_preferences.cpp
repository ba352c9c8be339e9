/*
 * Tests the file-backed preference store, which keeps a location key and a resume flag as JSON in
 * `<folder>/OrvexProxy/settings.json`. Reading never changes the file. A missing, unreadable or
 * malformed record, or a key that is not a string, gives defaults. A resume value that is not a
 * boolean reads as false and keeps the key. Writing replaces the file whole, creates missing
 * folders, leaves no other entry beside it and raises `AppError` when a path is blocked. All slots
 * share one temporary folder that `init` empties, and an unset or empty folder resolves against
 * the working folder on each call.
 */
#include "core/errors.h"
#include "services/app_preferences.h"
#include "support/run_task.h"
#include "support/test_files.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <QtTest>

using namespace orvex;
using namespace orvex::test;

namespace {

// A one-character string holding U+0000, the character the keys below place between the country
// code and the city.
const QString kNul = QString(QChar(0));

} // namespace

class AppPreferencesTest : public QObject
{
    Q_OBJECT

private:
    // Shared by every slot; `init` empties its `local` subfolder before each one.
    QTemporaryDir m_dir;
    QString localAppData() const { return m_dir.filePath(QStringLiteral("local")); }
    QString settingsFile() const { return localAppData() + QStringLiteral("/OrvexProxy/settings.json"); }

private slots:
    void init()
    {
        QVERIFY(m_dir.isValid());
        QFile::remove(localAppData()); // a row may have made it a regular file
        // Removes the folder with anything an earlier row wrote into it.
        QDir(localAppData()).removeRecursively();
    }

    void read_data()
    {
        QTest::addColumn<bool>("present");
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("key");
        QTest::addColumn<bool>("resume");

        // No file and an empty file both give defaults: empty key, resume off.
        QTest::newRow("no file") << false << QByteArray() << QString() << false;
        QTest::newRow("empty file") << true << QByteArray() << QString() << false;
        // A JSON root that is not an object gives defaults.
        QTest::newRow("array") << true << QByteArray(R"(["random", true])") << QString() << false;
        QTest::newRow("null") << true << QByteArray("null") << QString() << false;
        QTest::newRow("invalid JSON") << true << QByteArray("{\"selected_location_key\":\"random\",\"resume_")
                                      << QString() << false;
        // A byte that is not valid UTF-8 inside the key makes the whole record unreadable, so the
        // resume flag is lost too.
        QTest::newRow("invalid UTF-8 drops the whole record")
            << true << QByteArray("{\"selected_location_key\":\"de\xff\",\"resume_connection\":true}") << QString()
            << false;
        // A key of the wrong type discards the valid resume flag as well.
        QTest::newRow("number key drops the whole record")
            << true << QByteArray(R"({"selected_location_key":5,"resume_connection":true})") << QString() << false;
        QTest::newRow("boolean key drops the whole record")
            << true << QByteArray(R"({"selected_location_key":true,"resume_connection":true})") << QString() << false;
        // A resume value that is not a boolean reads as false while the key is kept.
        QTest::newRow("resume as the string true")
            << true << QByteArray(R"({"selected_location_key":"random","resume_connection":"true"})")
            << QStringLiteral("random") << false;
        QTest::newRow("resume as a number")
            << true << QByteArray(R"({"selected_location_key":"random","resume_connection":1})")
            << QStringLiteral("random") << false;
        // Null and missing members read as the defaults.
        QTest::newRow("null members") << true << QByteArray(R"({"selected_location_key":null,"resume_connection":null})")
                                      << QString() << false;
        QTest::newRow("missing members") << true << QByteArray("{}") << QString() << false;
        QTest::newRow("extra keys are ignored")
            << true << QByteArray(R"({"theme":"dark","resume_connection":true,"selected_location_key":"random","n":[1]})")
            << QStringLiteral("random") << true;
        QTest::newRow("valid with an escaped U+0000")
            << true << QByteArray(R"({"selected_location_key":"DE\u0000Berlin","resume_connection":true})")
            << QStringLiteral("DE") + kNul + QStringLiteral("Berlin") << true;
        // A raw UTF-8 accented letter in the file reads back as the single character.
        QTest::newRow("valid non-ASCII city")
            << true << QByteArray("{\"selected_location_key\":\"FR\\u0000Saint-\xc3\x89tienne\",\"resume_connection\":false}")
            << QStringLiteral("FR") + kNul + QStringLiteral("Saint-\u00c9tienne") << false;
    }

    void read()
    {
        QFETCH(bool, present);
        QFETCH(QByteArray, content);
        QFETCH(QString, key);
        QFETCH(bool, resume);
        // Rows without a file write nothing, so the file stays absent.
        if (present)
            writeBytes(settingsFile(), content);

        FileAppPreferenceStore store(localAppData());
        const AppPreferences preferences = test::runTask(store.read());
        QCOMPARE(preferences.selectedLocationKey, key);
        QCOMPARE(preferences.resumeConnection, resume);
        // Reading never repairs or removes what it found.
        QCOMPARE(readBytes(settingsFile()), present ? content : QByteArray("<absent>"));
    }

    void readOfAFolderInPlaceOfTheFileGivesDefaults()
    {
        // Creates a folder exactly where the settings file belongs.
        QVERIFY(QDir().mkpath(settingsFile()));
        FileAppPreferenceStore store(localAppData());
        // A folder in place of the file reads as defaults, with no error.
        QCOMPARE(test::runTask(store.read()), AppPreferences::defaults());
    }

    void write_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<bool>("resume");
        QTest::addColumn<QByteArray>("bytes");

        // Output is compact JSON with the key first, and an empty key is written as an empty
        // string.
        QTest::newRow("empty key, resume on") << QString() << true
                                              << QByteArray(R"({"selected_location_key":"","resume_connection":true})");
        QTest::newRow("random, resume off") << QStringLiteral("random") << false
                                            << QByteArray(R"({"selected_location_key":"random","resume_connection":false})");
        QTest::newRow("U+0000 written as its escape")
            << QStringLiteral("DE") + kNul + QStringLiteral("Berlin") << true
            << QByteArray(R"({"selected_location_key":"DE\u0000Berlin","resume_connection":true})");
        // Non-ASCII text is written as raw UTF-8 and embedded quotes are backslash-escaped.
        QTest::newRow("non-ASCII as UTF-8, quote escaped")
            << QStringLiteral("FR") + kNul + QStringLiteral("Saint-\u00c9tienne \"X\"") << false
            << QByteArray("{\"selected_location_key\":\"FR\\u0000Saint-\xc3\x89tienne \\\"X\\\"\",\"resume_connection\":false}");
    }

    void write()
    {
        QFETCH(QString, key);
        QFETCH(bool, resume);
        QFETCH(QByteArray, bytes);
        // A longer earlier file must be replaced entirely, not overwritten in place.
        writeBytes(settingsFile(), QByteArray(300, ' ') + R"({"selected_location_key":"old"})");

        FileAppPreferenceStore store(localAppData());
        const AppPreferences written{key, resume};
        // The earlier file is 300 spaces plus a record, so any stale tail after an in-place
        // overwrite would break the byte comparison.
        test::runTask(store.write(written));
        QCOMPARE(readBytes(settingsFile()), bytes);
        // What was written reads back equal.
        QCOMPARE(test::runTask(store.read()), written);
        // Nothing but the settings file is left behind in the folder.
        QCOMPARE(QDir(QFileInfo(settingsFile()).absolutePath()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
                 QStringList{QStringLiteral("settings.json")});
    }

    void writeCreatesMissingFolders()
    {
        // The folders `a` and `b` do not exist yet.
        const QString deep = m_dir.filePath(QStringLiteral("local/a/b"));
        FileAppPreferenceStore store(deep);
        // The settings path is the given folder plus `/OrvexProxy/settings.json`.
        QCOMPARE(store.settingsFile(), deep + QStringLiteral("/OrvexProxy/settings.json"));
        test::runTask(store.write({QStringLiteral("random"), true}));
        QCOMPARE(readBytes(deep + QStringLiteral("/OrvexProxy/settings.json")),
                 QByteArray(R"({"selected_location_key":"random","resume_connection":true})"));
    }

    void unsetFolderUsesTheWorkingFolder_data()
    {
        // Both an absent folder and an empty string count as unset.
        QTest::addColumn<std::optional<QString>>("folder");
        QTest::newRow("none") << std::optional<QString>();
        QTest::newRow("empty") << std::optional<QString>(QString());
    }

    void unsetFolderUsesTheWorkingFolder()
    {
        QFETCH(std::optional<QString>, folder);
        // Kept for the whole slot, since the slot changes the process's working folder.
        WorkingFolderGuard guard;
        QTemporaryDir first;
        QTemporaryDir second;
        // Built before the working folder is set, so any use of the working folder happens at call
        // time.
        FileAppPreferenceStore store(folder);

        QVERIFY(QDir::setCurrent(first.path()));
        test::runTask(store.write({QStringLiteral("random"), true}));
        QVERIFY(QFileInfo(first.filePath(QStringLiteral("OrvexProxy/settings.json"))).isFile());

        // The path follows the working folder from call to call.
        QVERIFY(QDir::setCurrent(second.path()));
        // The second folder holds no file, so reading gives defaults.
        QCOMPARE(test::runTask(store.read()), AppPreferences::defaults());
        QCOMPARE(QFileInfo(store.settingsFile()).absolutePath(), QDir(second.path()).filePath(QStringLiteral("OrvexProxy")));
        QVERIFY(QDir::setCurrent(first.path()));
        // Back in the first folder, the record written there is read again.
        QCOMPARE(test::runTask(store.read()), (AppPreferences{QStringLiteral("random"), true}));
    }

    void writeFailureReachesTheCaller_data()
    {
        QTest::addColumn<QString>("blocker"); // a path made a regular file or a folder
        QTest::addColumn<bool>("asFolder");
        QTest::newRow("local folder is a regular file") << QString() << false;
        QTest::newRow("product folder is a regular file") << QStringLiteral("OrvexProxy") << false;
        QTest::newRow("settings file is a folder") << QStringLiteral("OrvexProxy/settings.json") << true;
    }

    void writeFailureReachesTheCaller()
    {
        QFETCH(QString, blocker);
        QFETCH(bool, asFolder);
        // An empty blocker means the `local` folder itself.
        const QString path = blocker.isEmpty() ? localAppData() : localAppData() + QLatin1Char('/') + blocker;
        if (asFolder)
            QVERIFY(QDir().mkpath(path));
        else
            writeBytes(path, "keep");

        FileAppPreferenceStore store(localAppData());
        // Each blocked path makes the write throw.
        QVERIFY_THROWS_EXCEPTION(AppError, test::runTask(store.write({QStringLiteral("random"), true})));
        if (!asFolder)
            QCOMPARE(readBytes(path), QByteArray("keep"));
        // After the failed write, reading still gives defaults.
        QCOMPARE(test::runTask(store.read()), AppPreferences::defaults());
    }
};

QTEST_GUILESS_MAIN(AppPreferencesTest)
#include "test_app_preferences.moc"
