// Device tokens in a real Secret Service: GNOME Keyring started and unlocked on
// the test's own session bus, the items read back by another program
// (secret-tool), the protected file's entries carried over, and the file
// kept where no Secret Service runs.
// Runs through tests/support/desktop-session.
#include "core/errors.h"
#include "platform/data_protector.h"
#include "platform/secret_service.h"
#include "services/credential_store.h"
#include "support/desktop_session.h"
#include "support/run_task.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

using namespace orvex;
using namespace orvex::test;
using namespace std::chrono_literals;

namespace {

// What another program of the session finds in the keyring for an entry.
QString keyringItem(const QString &entry)
{
    return runCommand(QStringLiteral("secret-tool"), {QStringLiteral("lookup"), QStringLiteral("entry"), entry}).output;
}

} // namespace

class SecretServiceStoreTest : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    QProcess m_keyring;

    std::unique_ptr<platform::FileProtectedStore> fileStore() const
    {
        const auto files = SecureCredentialStore::storageFiles(m_dir.filePath(QStringLiteral("roaming")));
        return std::make_unique<platform::FileProtectedStore>(files.dataFile,
                                                              platform::createUserDataProtector(files.keyFile));
    }
    QString dataFile() const { return fileStore()->dataFile(); }

private slots:
    void initTestCase()
    {
        QVERIFY2(inPrivateDesktopSession(), "run through tests/support/desktop-session: it would use your keyring");
        QVERIFY(m_dir.isValid());
    }

    // A service that the bus could only start on demand does not count: it
    // would ask for a new keyring's password. The protected file stays in use.
    void withoutARunningServiceTheFileStays()
    {
        QVERIFY(!platform::secretServiceAvailable());
    }

    void aRunningKeyringIsFound()
    {
        // Unlocked with a password given on standard input, as a login does.
        m_keyring.start(QStringLiteral("gnome-keyring-daemon"),
                        {QStringLiteral("--foreground"), QStringLiteral("--unlock"), QStringLiteral("--components=secrets")});
        QVERIFY(m_keyring.waitForStarted());
        m_keyring.write("test-login-password");
        m_keyring.closeWriteChannel();
        QVERIFY(waitUntil([] { return platform::secretServiceAvailable(); }, 10s));
    }

    // What was in the protected file moves into the keyring at first use, and the file goes.
    void theFilesEntriesAreCarriedOver()
    {
        fileStore()->write(QStringLiteral("consumer_device_token"), QStringLiteral("consumer-from-file"));
        fileStore()->write(QStringLiteral("terms_accepted_version"), QStringLiteral("community-free-v1"));
        QVERIFY(QFile::exists(dataFile()));

        const auto keyring = platform::openSecretServiceStore(fileStore());
        QCOMPARE(keyring->read(QStringLiteral("consumer_device_token")), std::optional<QString>("consumer-from-file"));
        QVERIFY(!QFile::exists(dataFile()));
        QCOMPARE(keyringItem(QStringLiteral("consumer_device_token")), QStringLiteral("consumer-from-file"));
        QCOMPARE(keyringItem(QStringLiteral("terms_accepted_version")), QStringLiteral("community-free-v1"));
    }

    // The credential store's rules, unchanged, over the keyring.
    void tokensLiveInTheKeyring()
    {
        const auto keyring = platform::openSecretServiceStore(fileStore());
        SecureCredentialStore credentials(*keyring, std::nullopt);
        runTask(credentials.writeTokens(QStringLiteral("  consumer-1 "), QStringLiteral("contributor-1")));
        QCOMPARE(keyringItem(QStringLiteral("consumer_device_token")), QStringLiteral("consumer-1"));
        QCOMPARE(keyringItem(QStringLiteral("contributor_device_token")), QStringLiteral("contributor-1"));
        QVERIFY(!QFile::exists(dataFile()));

        // A store opened later (the next start) reads them back.
        const auto nextStart = platform::openSecretServiceStore(fileStore());
        SecureCredentialStore again(*nextStart, std::nullopt);
        QCOMPARE(runTask(again.readConsumerToken()), std::optional<QString>("consumer-1"));
        QCOMPARE(runTask(again.readContributorToken()), std::optional<QString>("contributor-1"));

        // A blank contributor token removes the stored one.
        runTask(again.writeTokens(QStringLiteral("consumer-2"), QStringLiteral("  ")));
        QCOMPARE(runTask(again.readContributorToken()), std::nullopt);
        QCOMPARE(keyringItem(QStringLiteral("contributor_device_token")), QString());
        runTask(again.clearTokens());
        QCOMPARE(runTask(again.readConsumerToken()), std::nullopt);
        QCOMPARE(keyringItem(QStringLiteral("consumer_device_token")), QString());
    }

    // A keyring entry is never replaced by an older one from the file.
    void theKeyringWinsOverAnOlderFile()
    {
        platform::openSecretServiceStore(fileStore())->write(QStringLiteral("consumer_device_token"),
                                                             QStringLiteral("consumer-in-keyring"));
        fileStore()->write(QStringLiteral("consumer_device_token"), QStringLiteral("consumer-older"));
        const auto keyring = platform::openSecretServiceStore(fileStore());
        QCOMPARE(keyring->read(QStringLiteral("consumer_device_token")), std::optional<QString>("consumer-in-keyring"));
        QVERIFY(!QFile::exists(dataFile()));
    }

    void cleanupTestCase()
    {
        m_keyring.terminate();
        m_keyring.waitForFinished(5000);
    }
};

QTEST_GUILESS_MAIN(SecretServiceStoreTest)
#include "test_secret_service_store.moc"
