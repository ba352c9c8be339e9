/*
 * Tests SecureCredentialStore on top of a real FileProtectedStore kept in a temporary folder. The
 * cases cover writing and reading tokens, clearing them, accepting terms, handling a tampered data
 * file, reading the provisioned consent file from the local folder, and recovering the data file
 * from the previous product folder. init empties the roaming and local folders before each test.
 * Many tests close the store and open it again, so they check only what reached the disk.
 */
#include "core/errors.h"
#include "platform/data_protector.h"
#include "platform/protected_store.h"
#include "services/credential_store.h"
#include "support/run_task.h"
#include "support/test_files.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <QtTest>

#include <memory>

using namespace orvex;
using namespace orvex::test;

namespace {

// Pairs a data file with a data protector whose key lives in keyFile. The previous and the current
// data files are opened with the same key file, so a file copied between them stays readable.
std::unique_ptr<platform::FileProtectedStore> openStore(const QString &dataFile, const QString &keyFile)
{
    return std::make_unique<platform::FileProtectedStore>(dataFile, platform::createUserDataProtector(keyFile));
}

} // namespace

class CredentialStoreTest : public QObject
{
    Q_OBJECT

private:
    // One temporary folder serves the whole test object; init wipes its two subfolders between
    // tests.
    QTemporaryDir m_dir;
    QString roaming() const { return m_dir.filePath(QStringLiteral("roaming")); }
    QString localAppData() const { return m_dir.filePath(QStringLiteral("local")); }
    QString consentFile() const
    {
        // The consent file is read below the local folder, not the roaming one.
        return localAppData() + QStringLiteral("/OrvexProxy/provisioning/sharing-consent.version");
    }
    QString currentDataFile() const { return SecureCredentialStore::storageFiles(roaming()).dataFile; }
    QString previousDataFile() const
    {
        // This data file sits in the "OrvexProxy VPN" product folder, next to the current
        // "OrvexProxy" one, under the same company folder. Recovery copies from here.
        return roaming() + QStringLiteral("/com.orvexproxy/OrvexProxy VPN/") + platform::FileProtectedStore::kDataFileName;
    }
    QString keyFile() const { return SecureCredentialStore::storageFiles(roaming()).keyFile; }

    std::unique_ptr<platform::FileProtectedStore> currentStore() const { return openStore(currentDataFile(), keyFile()); }

private slots:
    // Qt Test calls init before each test function. Removing both folders means no data file, key
    // file or consent file carries over from an earlier test.
    void init()
    {
        QVERIFY(m_dir.isValid());
        QDir(roaming()).removeRecursively();
        QDir(localAppData()).removeRecursively();
    }

    // The data file sits in the product folder, while the key file sits directly in the company
    // folder, one level up.
    void storageFilesSitUnderTheCompanyFolder()
    {
        const SecureCredentialStore::StorageFiles files = SecureCredentialStore::storageFiles(QStringLiteral("/r"));
        QCOMPARE(files.dataFile,
                 QStringLiteral("/r/com.orvexproxy/OrvexProxy/") + platform::FileProtectedStore::kDataFileName);
        QCOMPARE(QFileInfo(files.keyFile).absolutePath(), QStringLiteral("/r/com.orvexproxy"));
    }

    // Tokens are stored trimmed of surrounding whitespace. A blank or empty contributor removes
    // the stored one, so it reads back as nullopt. A blank or empty consumer is still stored and
    // reads back as an empty string.
    void writeTokens_data()
    {
        QTest::addColumn<QString>("consumer");
        QTest::addColumn<QString>("contributor");
        QTest::addColumn<std::optional<QString>>("storedConsumer");
        QTest::addColumn<std::optional<QString>>("storedContributor");
        using Text = std::optional<QString>;

        QTest::newRow("both trimmed") << QStringLiteral(" \tc-1 \n") << QStringLiteral("\r\nk-2  ")
                                      << Text(QStringLiteral("c-1")) << Text(QStringLiteral("k-2"));
        QTest::newRow("blank contributor removes the earlier one")
            << QStringLiteral("c-1") << QStringLiteral("   \t") << Text(QStringLiteral("c-1")) << Text();
        QTest::newRow("empty contributor removes the earlier one")
            << QStringLiteral("c-1") << QString() << Text(QStringLiteral("c-1")) << Text();
        QTest::newRow("empty consumer is stored as empty")
            << QString() << QStringLiteral("k-2") << Text(QString()) << Text(QStringLiteral("k-2"));
        QTest::newRow("blank consumer and no contributor") << QStringLiteral("  ") << QString() << Text(QString())
                                                           << Text();
    }

    void writeTokens()
    {
        QFETCH(QString, consumer);
        QFETCH(QString, contributor);
        QFETCH(std::optional<QString>, storedConsumer);
        QFETCH(std::optional<QString>, storedContributor);
        {
            auto storage = currentStore();
            SecureCredentialStore credentials(*storage, localAppData());
            test::runTask(credentials.writeTokens(QStringLiteral("old-consumer"), QStringLiteral("old-contributor")));
            test::runTask(credentials.writeTokens(consumer, contributor));
        }
        // What a later start reads from disk.
        auto storage = currentStore();
        SecureCredentialStore credentials(*storage, localAppData());
        QCOMPARE(test::runTask(credentials.readConsumerToken()), storedConsumer);
        QCOMPARE(test::runTask(credentials.readContributorToken()), storedContributor);
    }

    // clearTokens removes both tokens but leaves the accepted terms version in the store.
    void clearTokensKeepsTheTermsVersion()
    {
        auto storage = currentStore();
        SecureCredentialStore credentials(*storage, localAppData());
        test::runTask(credentials.acceptTerms(QStringLiteral("community-free-v1")));
        test::runTask(credentials.writeTokens(QStringLiteral("c-1"), QStringLiteral("k-2")));
        test::runTask(credentials.clearTokens());
        QCOMPARE(test::runTask(credentials.readConsumerToken()), std::nullopt);
        QCOMPARE(test::runTask(credentials.readContributorToken()), std::nullopt);
        QCOMPARE(storage->read(QStringLiteral("terms_accepted_version")),
                 std::optional<QString>(QStringLiteral("community-free-v1")));
        test::runTask(credentials.clearTokens()); // nothing left to clear is no error
    }

    // One acceptTerms call saves the same version under both keys. A freshly opened store is used
    // to check that both were written to disk.
    void acceptTermsWritesBothVersions()
    {
        auto storage = currentStore();
        SecureCredentialStore credentials(*storage, localAppData());
        test::runTask(credentials.acceptTerms(QStringLiteral("community-free-v1")));
        auto reopened = currentStore();
        QCOMPARE(reopened->read(QStringLiteral("terms_accepted_version")),
                 std::optional<QString>(QStringLiteral("community-free-v1")));
        QCOMPARE(reopened->read(QStringLiteral("provisioned_consent_version")),
                 std::optional<QString>(QStringLiteral("community-free-v1")));
    }

    void termsCountAsAcceptedWithoutTheStore()
    {
        // A data file the store would reject (and delete) stays untouched.
        writeBytes(currentDataFile(), "not sealed");
        auto storage = currentStore();
        SecureCredentialStore credentials(*storage, localAppData());
        QCOMPARE(test::runTask(credentials.readTermsAccepted()), true);
        QCOMPARE(readBytes(currentDataFile()), QByteArray("not sealed"));
        // No key file appears, as this read is expected to need no key at all.
        QVERIFY(!QFile::exists(keyFile()));
    }

    // Flips one bit in the middle byte of the sealed file; for a 100-byte file that is byte 50,
    // XORed with 0x40. The first read must throw AppError and delete the data file. Later reads
    // then find nothing and return nullopt for both tokens.
    void tamperedDataFileFailsOnceThenReadsEmpty()
    {
        {
            auto storage = currentStore();
            SecureCredentialStore credentials(*storage, localAppData());
            test::runTask(credentials.writeTokens(QStringLiteral("c-1"), QStringLiteral("k-2")));
        }
        QByteArray sealed = readBytes(currentDataFile());
        sealed[sealed.size() / 2] = char(sealed.at(sealed.size() / 2) ^ 0x40);
        writeBytes(currentDataFile(), sealed);

        auto storage = currentStore();
        SecureCredentialStore credentials(*storage, localAppData());
        QVERIFY_THROWS_EXCEPTION(AppError, test::runTask(credentials.readConsumerToken()));
        QVERIFY(!QFile::exists(currentDataFile()));
        QCOMPARE(test::runTask(credentials.readConsumerToken()), std::nullopt);
        QCOMPARE(test::runTask(credentials.readContributorToken()), std::nullopt);
    }

    void provisionedConsentVersion_data()
    {
        QTest::addColumn<QString>("setup"); // "absent", "file" or "folder"
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("version");
        QTest::addColumn<bool>("fails");

        // Surrounding blanks, tabs and line breaks are trimmed. An empty or missing file gives an
        // empty version. Invalid UTF-8 throws AppError. A folder at the file's path counts as no
        // consent, with no error.
        QTest::newRow("line break trimmed") << QStringLiteral("file") << QByteArray("community-free-v1\n")
                                            << QStringLiteral("community-free-v1") << false;
        QTest::newRow("blanks and CRLF trimmed") << QStringLiteral("file") << QByteArray(" \tcommunity-free-v1\r\n")
                                                 << QStringLiteral("community-free-v1") << false;
        QTest::newRow("empty file") << QStringLiteral("file") << QByteArray() << QString() << false;
        QTest::newRow("no file") << QStringLiteral("absent") << QByteArray() << QString() << false;
        QTest::newRow("invalid UTF-8") << QStringLiteral("file") << QByteArray("community-\xff\xfe-v1") << QString()
                                       << true;
        QTest::newRow("a folder in its place: no consent") << QStringLiteral("folder") << QByteArray() << QString()
                                                           << false;
    }

    void provisionedConsentVersion()
    {
        QFETCH(QString, setup);
        QFETCH(QByteArray, content);
        QFETCH(QString, version);
        QFETCH(bool, fails);
        if (setup == QLatin1String("file"))
            writeBytes(consentFile(), content);
        else if (setup == QLatin1String("folder"))
            QVERIFY(QDir().mkpath(consentFile()));

        auto storage = currentStore();
        SecureCredentialStore credentials(*storage, localAppData());
        if (fails)
            QVERIFY_THROWS_EXCEPTION(AppError, test::runTask(credentials.readProvisionedConsentVersion()));
        else
            QCOMPARE(test::runTask(credentials.readProvisionedConsentVersion()), version);
    }

    void unsetLocalFolderMeansNoConsent_data()
    {
        QTest::addColumn<std::optional<QString>>("folder");
        QTest::newRow("none") << std::optional<QString>();
        QTest::newRow("empty") << std::optional<QString>(QString());
    }

    // Both rows give the store no usable local folder: nullopt or an empty string.
    void unsetLocalFolderMeansNoConsent()
    {
        QFETCH(std::optional<QString>, folder);
        // A consent file relative to the working folder must not be picked up.
        WorkingFolderGuard guard;
        QTemporaryDir working;
        writeBytes(working.filePath(QStringLiteral("OrvexProxy/provisioning/sharing-consent.version")),
                   "community-free-v1");
        // The current folder now holds a consent file at the same relative path, so a lookup that
        // joined an empty base folder to that path would find it. The result must still be empty.
        QVERIFY(QDir::setCurrent(working.path()));

        auto storage = currentStore();
        SecureCredentialStore credentials(*storage, folder);
        QCOMPARE(test::runTask(credentials.readProvisionedConsentVersion()), QString());
    }

    // The current data file is created from the previous one only when the previous one exists and
    // the current one does not. An existing current file is never replaced, and nothing is created
    // when neither file exists.
    void recoveryCopiesOnlyWhenTheCurrentFileIsMissing_data()
    {
        QTest::addColumn<bool>("previousExists");
        QTest::addColumn<bool>("currentExists");
        QTest::addColumn<QString>("expectedConsumer"); // empty: no current file afterwards

        QTest::newRow("only previous: copied") << true << false << QStringLiteral("from-previous");
        QTest::newRow("both: current kept") << true << true << QStringLiteral("from-current");
        QTest::newRow("only current: kept") << false << true << QStringLiteral("from-current");
        QTest::newRow("neither: nothing created") << false << false << QString();
    }

    void recoveryCopiesOnlyWhenTheCurrentFileIsMissing()
    {
        QFETCH(bool, previousExists);
        QFETCH(bool, currentExists);
        QFETCH(QString, expectedConsumer);
        // Both files are sealed with the shared key file but hold different tokens, so the token
        // read afterwards shows which file survived.
        if (previousExists)
            openStore(previousDataFile(), keyFile())->write(QStringLiteral("consumer_device_token"),
                                                            QStringLiteral("from-previous"));
        if (currentExists)
            currentStore()->write(QStringLiteral("consumer_device_token"), QStringLiteral("from-current"));
        const QByteArray previousBefore = readBytes(previousDataFile());

        test::runTask(SecureCredentialStore::recoverWindowsStorage(roaming()));

        // The previous file keeps its bytes, so recovery copies rather than moves.
        QCOMPARE(readBytes(previousDataFile()), previousBefore); // the previous file stays where it is
        if (expectedConsumer.isEmpty()) {
            QVERIFY(!QFile::exists(currentDataFile()));
            return;
        }
        auto storage = currentStore();
        SecureCredentialStore credentials(*storage, localAppData());
        QCOMPARE(test::runTask(credentials.readConsumerToken()), std::optional<QString>(expectedConsumer));
    }

    // After a first recovery, a new token is written to the current file. A second recovery must
    // leave that file alone, because the current file now exists.
    void secondStartFindsTheCurrentFile()
    {
        openStore(previousDataFile(), keyFile())->write(QStringLiteral("consumer_device_token"),
                                                        QStringLiteral("from-previous"));
        test::runTask(SecureCredentialStore::recoverWindowsStorage(roaming()));
        {
            auto storage = currentStore();
            SecureCredentialStore credentials(*storage, localAppData());
            test::runTask(credentials.writeTokens(QStringLiteral("registered-since"), QString()));
        }
        test::runTask(SecureCredentialStore::recoverWindowsStorage(roaming()));
        auto storage = currentStore();
        SecureCredentialStore credentials(*storage, localAppData());
        QCOMPARE(test::runTask(credentials.readConsumerToken()),
                 std::optional<QString>(QStringLiteral("registered-since")));
    }

    void recoveryNeverFailsOnTheFileSystem_data()
    {
        QTest::addColumn<std::optional<QString>>("folder");
        QTest::addColumn<QString>("blocker"); // made a regular file below the roaming folder
        QTest::newRow("no roaming folder") << std::optional<QString>() << QString();
        QTest::newRow("empty roaming folder") << std::optional<QString>(QString()) << QString();
        QTest::newRow("current product folder is a file")
            << std::optional<QString>(QStringLiteral("<roaming>")) << QStringLiteral("com.orvexproxy/OrvexProxy");
    }

    // Recovery gets no roaming folder, an empty one, or one where a regular file blocks the
    // current product folder. In every row it must return without throwing, make no current data
    // file, and keep the previous file.
    void recoveryNeverFailsOnTheFileSystem()
    {
        QFETCH(std::optional<QString>, folder);
        QFETCH(QString, blocker);
        openStore(previousDataFile(), keyFile())->write(QStringLiteral("consumer_device_token"),
                                                        QStringLiteral("from-previous"));
        // The blocker occupies com.orvexproxy/OrvexProxy, so the current data file's folder cannot
        // be created there. The previous file lives in "OrvexProxy VPN" and is not affected.
        if (!blocker.isEmpty())
            writeBytes(roaming() + QLatin1Char('/') + blocker, "in the way");
        // The row marked "<roaming>" is run against this test's own roaming folder.
        if (folder == QStringLiteral("<roaming>"))
            folder = roaming();

        test::runTask(SecureCredentialStore::recoverWindowsStorage(folder));
        QVERIFY(!QFileInfo(currentDataFile()).isFile());
        QVERIFY(QFileInfo(previousDataFile()).isFile());
    }
};

QTEST_GUILESS_MAIN(CredentialStoreTest)
#include "test_credential_store.moc"
