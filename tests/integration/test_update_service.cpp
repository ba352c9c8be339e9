/*
 * Tests an update service in two phases against local HTTPS servers: asking a relay whether a
 * newer release exists, then downloading, checking and starting an installer. Signer makes the
 * Ed25519 keys, offerFor builds offers signed over the raw SHA-256 digest, and TestHttpServer
 * scripts each answer. installer() builds a service whose starter and exit hook write into an
 * Observed record instead of acting. Each test runs the service's coroutine to the end with
 * runTask. It then inspects the recorded requests, the Observed events and progress, the error's
 * display text, and what is left in the temporary folder.
 */
#include "core/asset_bundle.h"
#include "core/errors.h"
#include "core/json.h"
#include "services/app_update_service.h"
#include "support/planted_platform_roots.h"
#include "support/run_task.h"
#include "support/test_http_server.h"
#include "support/test_assets.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtTest>

#include <sodium.h>

using namespace orvex;
using namespace orvex::test;
using namespace std::chrono_literals;

namespace {

// An Ed25519 key pair made for this run; the service is given its public half.
class Signer
{
public:
    // sodium_init must succeed before any other libsodium call, so a negative result aborts the
    // whole run. Each Signer draws a fresh key pair, so m_signer and m_otherSigner hold different
    // keys.
    Signer()
    {
        if (sodium_init() < 0)
            qFatal("libsodium did not start");
        crypto_sign_keypair(m_public, m_secret);
    }
    // The raw public key bytes, base64-encoded, in the form the service constructor is given.
    QString publicKey() const
    {
        return QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(m_public), sizeof m_public).toBase64());
    }
    // Signs exactly the bytes passed in. offerFor passes the raw 32-byte digest, and the "hex
    // signature" row signs the 64-character hex text instead. That row expects the
    // invalid-signature error, so only the raw form verifies.
    QString sign(const QByteArray &message) const
    {
        unsigned char signature[crypto_sign_BYTES];
        // The length output is null because a detached Ed25519 signature always has
        // crypto_sign_BYTES bytes.
        crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char *>(message.constData()),
                             static_cast<unsigned long long>(message.size()), m_secret);
        return QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(signature), sizeof signature).toBase64());
    }

private:
    // Only this half leaves the object, through publicKey().
    unsigned char m_public[crypto_sign_PUBLICKEYBYTES];
    // Never leaves the object; only signatures made with it do.
    unsigned char m_secret[crypto_sign_SECRETKEYBYTES];
};

// Every call restarts the same seeded sequence, so equal sizes give equal bytes. A shorter result
// is a prefix of a longer one, and runs repeat exactly. A size of zero gives an empty array.
QByteArray randomBytes(qsizetype size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    // A fixed seed rather than the global generator, so failures can be reproduced.
    QRandomGenerator generator(7);
    for (char &byte : bytes)
        byte = static_cast<char>(generator.bounded(256));
    return bytes;
}

// Returns the raw 32-byte digest. offerFor hex-encodes it for the sha256 field and signs the raw
// form.
QByteArray sha256(const QByteArray &bytes)
{
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256);
}

// What the service did with the outside world during one call.
struct Observed
{
    // Only the order of these entries is checked. A successful install ends with "progress",
    // "beforeInstall", "start", "exit".
    QStringList events;
    // One entry per progress callback. An empty optional means the service knew no total size to
    // divide by.
    QList<std::optional<double>> progress;
    // Stays empty whenever the install failed, which the failure tests check.
    QString startedProgram;
    QStringList startedArguments;
    // Read by the fake starter at start time, so a test can compare it byte for byte with what the
    // server sent.
    QByteArray startedBytes;   // the installer file as it was when started
    // The failure rows expect 0 when the install fails before the hook runs. They expect 1 when
    // the hook itself or the starter fails.
    int beforeInstallCalls = 0;
    // Set only by the exit hook, so it stays empty on every failed install.
    std::optional<int> exitCode;
};

// Records the call and finishes at once, letting the install go on to the starter.
QCoro::Task<> succeedBeforeInstall(Observed *observed)
{
    ++observed->beforeInstallCalls;
    observed->events << QStringLiteral("beforeInstall");
    co_return;
}

// Records the call, then throws. The "beforeInstall fails" row expects "Bad state: The services
// did not stop." as the display text, and expects no start and no exit.
QCoro::Task<> failBeforeInstall(Observed *observed)
{
    ++observed->beforeInstallCalls;
    observed->events << QStringLiteral("beforeInstall");
    throw StateError(QStringLiteral("The services did not stop."));
}

// As on this platform: an installer carries no version of its own.
std::optional<QString> carriesNoVersion(const QString &)
{
    // Gives no version for any path. The tests using this default reader still expect the
    // installer to start. So an absent answer does not stop the install, whereas an empty version
    // in the version-binding rows is refused.
    return std::nullopt;
}

// The installers of the version-binding cases. By default bytes made here
// that begin with "version:<v>" and a reader of that line, standing in for a
// version resource. With ORVEXPROXY_TEST_INSTALLERS (a folder of NSIS
// installers named <v>.exe, and none.exe without a version resource) and
// ORVEXPROXY_TEST_INSTALLER_VERSION_PROGRAM (a program printing a file's
// version resource: the Windows reader under Wine), as scripts/check-windows
// sets them, the same cases meet real installers and the real reader.
struct VersionedInstallers
{
    QString folder = qEnvironmentVariable("ORVEXPROXY_TEST_INSTALLERS");
    QString reader = qEnvironmentVariable("ORVEXPROXY_TEST_INSTALLER_VERSION_PROGRAM");

    // Only the folder decides; the reader variable is read but not checked here.
    bool real() const { return !folder.isEmpty(); }

    // None when no such installer was built.
    std::optional<QByteArray> carrying(const QString &version) const
    {
        // First line "version:<v>", then 64 KiB of seeded bytes. For "" the line is just
        // "version:", which the reader turns into an empty version.
        if (!real())
            return "version:" + version.toUtf8() + "\n" + randomBytes(64 * 1024);
        // "" maps to none.exe and any other version to "<v>.exe". A missing file yields no bytes,
        // and the test then skips its row.
        QFile file(QDir(folder).filePath(version.isEmpty() ? QStringLiteral("none.exe") : version + QStringLiteral(".exe")));
        if (!file.open(QIODevice::ReadOnly))
            return std::nullopt;
        return file.readAll();
    }

    // Returns a reader that matches the installers carrying() makes, generated or real.
    RelayAppUpdateService::InstallerVersionReader readVersion() const
    {
        if (!real()) {
            return [](const QString &path) -> std::optional<QString> {
                QFile file(path);
                if (!file.open(QIODevice::ReadOnly))
                    qFatal("the downloaded installer is missing");
                // Reads the first line and trims it, then drops the "version:" prefix. For
                // example, "version:2.0.0+71\n" gives "2.0.0+71".
                return QString::fromUtf8(file.readLine()).trimmed().mid(QStringLiteral("version:").size());
            };
        }
        // The program path is captured by value, so the reader does not depend on this struct
        // outliving the call.
        return [program = reader](const QString &path) -> std::optional<QString> {
            QProcess process;
            process.start(program, {path});
            // Allows 60 s per file. A timeout, a crash or a non-zero exit aborts the whole run
            // rather than failing one row. Standard output is returned untrimmed.
            if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
                qFatal("%s failed: %s", qPrintable(program), process.readAllStandardError().constData());
            return QString::fromUtf8(process.readAllStandardOutput());
        };
    }
};

QStringList updateFolders(const QString &temporaryFolder)
{
    // Lists only direct subfolders whose names carry the service's update prefix. Tests expect
    // exactly one after each install attempt.
    return QDir(temporaryFolder).entryList({QStringLiteral("orvexproxy-update-*")}, QDir::Dirs | QDir::NoDotAndDotDot);
}

} // namespace

// Fixture members are built once per test object and shared by every slot.
class UpdateServiceTest : public QObject
{
    Q_OBJECT

private:
    // The authority the relay bundle trusts; every normal server identity is issued from it.
    TestCertificateAuthority m_ca;
    // Trusted by nothing the service is given, so servers it signs must fail TLS.
    TestCertificateAuthority m_otherCa{QStringLiteral("Unrelated CA")};
    // Members are built in declaration order, so m_ca exists before its PEM is read here.
    TestAssetBundle m_bundle{m_ca.caPem()};
    Signer m_signer;
    // Signs with a key the service does not know, for the invalid-signature rows.
    Signer m_otherSigner;

    // Small limits let the timeout rows end in a fraction of a second. The 4096-byte ceiling
    // yields "larger than 4 KiB", 300 ms yields "within 300 ms", and the 500 ms silence yields
    // "stopped arriving for 500 ms".
    UpdateServiceDurations shortDurations() const
    {
        UpdateServiceDurations durations;
        durations.checkHeadTimeout = 300ms;
        durations.checkAnswer.maxBytes = 4096;
        durations.checkAnswer.transferTimeout = 300ms;
        durations.downloadHeadTimeout = 300ms;
        durations.downloadSilenceTimeout = 500ms;
        return durations;
    }

    // Builds a service for checks only. The installed-version coroutine returns `installed` each
    // time it is awaited. The default 1.9.9 is what makes the equal, older and build-suffix rows
    // yield no update.
    std::unique_ptr<RelayAppUpdateService> checker(const QString &baseUrl, QString installed = QStringLiteral("1.9.9"))
    {
        return std::make_unique<RelayAppUpdateService>(
            baseUrl, m_bundle, [installed]() -> QCoro::Task<QString> { co_return installed; }, shortDurations(),
            m_signer.publicKey(), QDir::tempPath());
    }

    // The starter and the process end are recorded instead of acting, unless a
    // test asks for the real starter.
    std::unique_ptr<RelayAppUpdateService> installer(
        const QString &temporaryFolder, Observed *observed, bool starterFails = false, bool realStarter = false,
        qint64 sizeCeiling = kInstallerSizeCeiling,
        RelayAppUpdateService::InstallerVersionReader readVersion = carriesNoVersion)
    {
        UpdateServiceDurations durations = shortDurations();
        // The "ceiling" row lowers this to half of a 200 KiB body, that is 102400 bytes, which the
        // service reports as 100 KiB.
        durations.installerSizeCeiling = sizeCeiling;
        RelayAppUpdateService::InstallerStarter starter;
        // Really launches the program, then records it. startedBytes stays empty on this path.
        if (realStarter) {
            starter = [observed](const QString &program, const QStringList &arguments) {
                RelayAppUpdateService::startDetached(program, arguments);
                observed->startedProgram = program;
                observed->startedArguments = arguments;
                observed->events << QStringLiteral("start");
            };
        } else {
            // Throws a ProcessError when asked to. Otherwise it reads the installer file as it
            // exists at start time and records it instead of running it. A missing file throws
            // PlainError.
            starter = [observed, starterFails](const QString &program, const QStringList &arguments) {
                if (starterFails)
                    throw ProcessError(program, arguments, QStringLiteral("The installer could not be started."));
                QFile file(program);
                if (!file.open(QIODevice::ReadOnly))
                    throw PlainError(QStringLiteral("the installer file is missing"));
                observed->startedBytes = file.readAll();
                observed->startedProgram = program;
                observed->startedArguments = arguments;
                observed->events << QStringLiteral("start");
            };
        }
        // The download address comes from each offer, so this base URL is not contacted by the
        // install tests. The exit hook records the code rather than ending the process.
        return std::make_unique<RelayAppUpdateService>(
            QStringLiteral("https://127.0.0.1:1"), m_bundle,
            []() -> QCoro::Task<QString> { co_return QStringLiteral("1.9.9"); }, durations,
            m_signer.publicKey(), temporaryFolder, starter, [observed](int code) -> QCoro::Task<> {
                observed->exitCode = code;
                observed->events << QStringLiteral("exit");
                co_return;
            },
            readVersion);
    }

    // An announcedSize of 0 is how the tests offer no size. The default version 2.0.0 is newer
    // than the installed 1.9.9.
    AppUpdate offerFor(const QUrl &url, const QByteArray &bytes, qint64 announcedSize,
                       const QString &version = QStringLiteral("2.0.0")) const
    {
        AppUpdate update;
        update.version = version;
        update.downloadUrl = url;
        // The hex digest, while the signature below covers the raw digest; tests that change one
        // of them leave the other alone.
        update.sha256 = QString::fromLatin1(sha256(bytes).toHex());
        update.signature = m_signer.sign(sha256(bytes));
        update.sizeBytes = announcedSize;
        return update;
    }

    // An HTTPS server that answers every request with `bytes`.
    static std::unique_ptr<TestHttpServer> serving(const ServerIdentity &identity, const QByteArray &bytes)
    {
        // Every request gets the same body, whatever its path or method.
        auto server = std::make_unique<TestHttpServer>(identity);
        ScriptedResponse response;
        response.body = bytes;
        server->respondWith(response);
        return server;
    }

    static AppUpdateService::ProgressCallback progressInto(Observed *observed)
    {
        // Each call appends both the fraction and a "progress" event, so ordering checks can see
        // progress relative to the hook and start.
        return [observed](std::optional<double> fraction) {
            observed->progress << fraction;
            observed->events << QStringLiteral("progress");
        };
    }

    // The update is taken by value, so the coroutine frame owns its copy while suspended. The flag
    // picks which hook helper the service will await.
    static QCoro::Task<> install(RelayAppUpdateService *service, Observed *observed, AppUpdate update,
                                 bool beforeInstallFails = false)
    {
        // A new hook task is made each time the service calls the hook.
        AppUpdateService::BeforeInstall before = [observed, beforeInstallFails]() {
            return beforeInstallFails ? failBeforeInstall(observed) : succeedBeforeInstall(observed);
        };
        co_await service->downloadAndInstall(before, progressInto(observed), update);
    }

    // Placeholder fields for check tests only. The digest is 64 'a' characters and the signature
    // is 64 0x11 bytes in base64. The release notes have blanks around them so trimming to
    // "Better." can be seen.
    static Json offerJson(const QString &version, const QString &url = QStringLiteral("https://h.test/setup.exe"))
    {
        Json offer = Json::object();
        offer["version"] = version.toStdString();
        offer["download_url"] = url.toStdString();
        offer["sha256"] = std::string(64, 'a');
        offer["signature"] = QByteArray(64, '\x11').toBase64().toStdString();
        offer["size_bytes"] = 10;
        offer["release_notes"] = " Better. ";
        offer["required"] = true;
        return offer;
    }

private slots:
    // ---- check -------------------------------------------------------------

    void checkAsksForWindowsUpdatesWithTokenAndAcceptOnly()
    {
        TestHttpServer server(m_ca.issueServerIdentity());
        const Json offer = offerJson(QStringLiteral("2.0.0"));
        server.respondWith(ScriptedResponse::json(200, json::dump(offer)));
        // An installed version with '+' and a blank tests query encoding: the expected target
        // carries "%2B" and "%20".
        auto service = checker(server.baseUrl(), QStringLiteral("1.9.9+build 7"));

        // A token with leading blanks and a trailing newline. The expected header "Bearer tok-123"
        // shows the service trims it.
        const std::optional<AppUpdate> result = runTask(service->checkForUpdate(QStringLiteral("  tok-123 \n")));

        QVERIFY(result.has_value());
        AppUpdate expected;
        expected.version = QStringLiteral("2.0.0");
        expected.downloadUrl = QUrl(QStringLiteral("https://h.test/setup.exe"));
        expected.sha256 = QStringLiteral("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa");
        expected.signature = QStringLiteral("EREREREREREREREREREREREREREREREREREREREREREREREREREREREREREREREREREREREREREREREREREREQ==");
        expected.sizeBytes = 10;
        expected.releaseNotes = QStringLiteral("Better.");
        expected.required = true;
        // All seven fields are compared at once. The notes must come back trimmed, and the other
        // values unchanged from the JSON.
        QCOMPARE(*result, expected);
        // Exactly one request, so the check makes no retry or preflight.
        QCOMPARE(server.requests().size(), 1);
        const RecordedRequest &request = server.requests().first();
        QCOMPARE(request.method, QByteArray("GET"));
        QCOMPARE(request.target, QByteArray("/v1/app/update?platform=windows&current_version=1.9.9%2Bbuild%207"));
        QCOMPARE(request.header("authorization"), QByteArray("Bearer tok-123"));
        QCOMPARE(request.header("accept"), QByteArray("application/json"));
        // No request header may carry the app's own x- prefix.
        for (const QByteArray &name : request.headerNames())
            QVERIFY2(!name.startsWith("x-orvexproxy"), name.constData());
    }

    void checkAnswersByStatus_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        // Rows 204 and 404 yield no update, and the 404's non-JSON body is never parsed. Offers
        // equal to or older than 1.9.9 also yield none, as does "1.9.9+80", whose build part does
        // not make it newer. The "2.0" and "2.0.0-beta" rows expect no update rather than an
        // error.
        QTest::addColumn<QString>("error");   // empty: the check yields none

        QTest::newRow("204 no update") << 204 << QByteArray() << QString();
        QTest::newRow("404 no update, body dropped") << 404 << QByteArray("<html>not json") << QString();
        QTest::newRow("equal version") << 200 << json::dump(offerJson(QStringLiteral("1.9.9"))) << QString();
        QTest::newRow("older version") << 200 << json::dump(offerJson(QStringLiteral("1.2.0"))) << QString();
        QTest::newRow("build suffix only") << 200 << json::dump(offerJson(QStringLiteral("1.9.9+80"))) << QString();
        QTest::newRow("two-part version") << 200 << json::dump(offerJson(QStringLiteral("2.0"))) << QString();
        QTest::newRow("hyphen suffix") << 200 << json::dump(offerJson(QStringLiteral("2.0.0-beta"))) << QString();
        QTest::newRow("401") << 401 << QByteArray(R"({"error":"unauthorized"})")
                             << QStringLiteral("HttpException: Update check returned 401.");
        QTest::newRow("426") << 426 << QByteArray(R"({"error":"upgrade"})")
                             << QStringLiteral("HttpException: Update check returned 426.");
        // An undecodable body still reports only the status.
        QTest::newRow("500 with undecodable body") << 500 << QByteArray("\xff\xfe")
                                                   << QStringLiteral("HttpException: Update check returned 500.");
    }

    void checkAnswersByStatus()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QString, error);
        TestHttpServer server(m_ca.issueServerIdentity());
        server.respondWith(ScriptedResponse::json(status, body));
        auto service = checker(server.baseUrl());
        // With no error expected, the call must return an empty optional. With one expected,
        // QVERIFY2 fails if the call returns at all.
        try {
            const std::optional<AppUpdate> result = runTask(service->checkForUpdate(QStringLiteral("tok")));
            QVERIFY2(error.isEmpty(), "the check should have failed");
            QVERIFY(!result.has_value());
        } catch (const AppError &failure) {
            QCOMPARE(failure.displayText(), error);
        }
        // One request in every row, failures included.
        QCOMPARE(server.requests().size(), 1);
    }

    void checkRefusesMalformedOffers_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("error");

        QTest::newRow("array instead of object") << QByteArray("[]") << QStringLiteral("TypeError: ");
        QTest::newRow("not JSON") << QByteArray("{\"version\":") << QStringLiteral("FormatException: ");
        // The 0xff byte makes the body invalid UTF-8 while its JSON shape is otherwise complete.
        QTest::newRow("not UTF-8") << QByteArray("{\"version\":\"2.0.\xff\"}") << QStringLiteral("FormatException: ");
        QTest::newRow("version of wrong type") << QByteArray(R"({"version":2})") << QStringLiteral("TypeError: ");
        // Invalid even though it would not have been newer.
        QTest::newRow("plain http, older")
            << json::dump(offerJson(QStringLiteral("1.0.0"), QStringLiteral("http://h.test/setup.exe")))
            << QStringLiteral("FormatException: The relay returned invalid update data.");
        // The http address is refused whether or not the version is newer. The "older" row above
        // shows the address is judged before the version comparison.
        QTest::newRow("plain http, newer")
            << json::dump(offerJson(QStringLiteral("3.0.0"), QStringLiteral("http://h.test/setup.exe")))
            << QStringLiteral("FormatException: The relay returned invalid update data.");
    }

    void checkRefusesMalformedOffers()
    {
        QFETCH(QByteArray, body);
        QFETCH(QString, error);
        TestHttpServer server(m_ca.issueServerIdentity());
        server.respondWith(ScriptedResponse::json(200, body));
        auto service = checker(server.baseUrl());
        try {
            runTask(service->checkForUpdate(QStringLiteral("tok")));
            QFAIL("the malformed offer was accepted");
        } catch (const AppError &failure) {
            // A row ending in ": " names only the kind of failure.
            if (error.endsWith(QStringLiteral(": ")))
                QVERIFY2(failure.displayText().startsWith(error), qPrintable(failure.displayText()));
            else
                QCOMPARE(failure.displayText(), error);
        }
    }

    void checkAnswerPastItsLimitsFails_data()
    {
        QTest::addColumn<ScriptedResponse>("answer");
        QTest::addColumn<QString>("error");
        // A valid, newer offer throughout: only the limit can refuse it.
        QByteArray padded = json::dump(offerJson(QStringLiteral("2.0.0")));
        // Blanks inserted after the opening brace keep the JSON valid but push it past 4096 bytes.
        padded.insert(1, QByteArray(4096, ' '));
        ScriptedResponse large = ScriptedResponse::json(200, padded);
        // No Content-Length, so the ceiling cannot be judged from the head and must be hit while
        // reading.
        large.declareLength = false;
        ScriptedResponse stopped = ScriptedResponse::json(200, json::dump(offerJson(QStringLiteral("2.0.0"))));
        // Sends 20 body bytes and then nothing. The head arrives, so only the 300 ms transfer
        // limit can end the wait.
        stopped.stallBodyAfter = 20;
        QTest::newRow("larger than the ceiling")
            << large << QStringLiteral("FormatException: The update check's answer is larger than 4 KiB.");
        QTest::newRow("the body stops coming")
            << stopped << QStringLiteral("TimeoutException: The update check's answer did not arrive within 300 ms.");
    }

    void checkAnswerPastItsLimitsFails()
    {
        QFETCH(ScriptedResponse, answer);
        QFETCH(QString, error);
        TestHttpServer server(m_ca.issueServerIdentity());
        server.respondWith(answer);
        auto service = checker(server.baseUrl());
        try {
            runTask(service->checkForUpdate(QStringLiteral("tok")));
            QFAIL("an answer past its limits was taken");
        } catch (const AppError &failure) {
            QCOMPARE(failure.displayText(), error);
        }
    }

    void checkTrustsOnlyTheRelayAuthority()
    {
        // Issued by the unrelated authority. The empty request list shows the TLS handshake fails
        // before any HTTP request is sent.
        TestHttpServer server(m_otherCa.issueServerIdentity());
        server.respondWith(ScriptedResponse::json(200, json::dump(offerJson(QStringLiteral("2.0.0")))));
        auto service = checker(server.baseUrl());
        QVERIFY_THROWS_EXCEPTION(TlsError, runTask(service->checkForUpdate(QStringLiteral("tok"))));
        QVERIFY(server.requests().isEmpty());
    }

    void checkGivesUpWithoutAnswerHead()
    {
        TestHttpServer server(m_ca.issueServerIdentity());
        ScriptedResponse silent;
        // The server never sends a head, so the 300 ms head limit raises TimeoutError.
        silent.stall = true;
        server.respondWith(silent);
        auto service = checker(server.baseUrl());
        QVERIFY_THROWS_EXCEPTION(TimeoutError, runTask(service->checkForUpdate(QStringLiteral("tok"))));
    }

    // ---- download and install ------------------------------------------------

    void installsVerifiedDownload_data()
    {
        QTest::addColumn<QString>("version");
        QTest::addColumn<bool>("announceSize");
        QTest::addColumn<bool>("declareLength");
        QTest::addColumn<QString>("fileName");

        QTest::newRow("announced size") << "2.0.0" << true << true << "OrvexProxy-2.0.0-Setup.exe";
        QTest::newRow("only declared length") << "2.0.0" << false << true << "OrvexProxy-2.0.0-Setup.exe";
        QTest::newRow("no total known") << "2.0.0" << false << false << "OrvexProxy-2.0.0-Setup.exe";
        // Blanks and slashes become underscores in the file name: "2.0.0 beta/1" becomes
        // "2.0.0_beta_1".
        QTest::newRow("blank and slash in version") << "2.0.0 beta/1" << true << true
                                                    << "OrvexProxy-2.0.0_beta_1-Setup.exe";
    }

    void installsVerifiedDownload()
    {
        QFETCH(QString, version);
        QFETCH(bool, announceSize);
        QFETCH(bool, declareLength);
        QFETCH(QString, fileName);

        // At 300 KiB the body spans many reads, which the progress checks rely on.
        const QByteArray bytes = randomBytes(300 * 1024);
        TestHttpServer server(m_ca.issueServerIdentity());
        ScriptedResponse response;
        response.headers = {{"Content-Type", "application/octet-stream"}};
        response.body = bytes;
        response.declareLength = declareLength;
        server.respondWith(response);
        QTemporaryDir temporary;
        Observed observed;
        // Uses the default reader, which reports no version, so no version check can refuse this
        // bytes-only installer.
        auto service = installer(temporary.path(), &observed);

        // When announceSize is false the offer carries 0, leaving the Content-Length header, if
        // declared, as the only total.
        runTask(install(service.get(), &observed,
                        offerFor(server.url(QStringLiteral("/files/setup.exe")), bytes,
                                 announceSize ? bytes.size() : 0, version)));

        // One request to the offered path, asking for octet-stream.
        QCOMPARE(server.requests().size(), 1);
        QCOMPARE(server.requests().first().header("accept"), QByteArray("application/octet-stream"));
        QCOMPARE(server.requests().first().target, QByteArray("/files/setup.exe"));

        // Everything checked, then the controller's hook, then the start, then the end.
        QCOMPARE(observed.events.mid(observed.events.size() - 4),
                 (QStringList{"progress", "beforeInstall", "start", "exit"}));
        QCOMPARE(observed.exitCode, std::optional<int>(0));
        // The service starts the installer with "/S" as its only argument.
        QCOMPARE(observed.startedArguments, QStringList{QStringLiteral("/S")});
        QCOMPARE(observed.startedBytes, bytes);
        const QFileInfo started(observed.startedProgram);
        QCOMPARE(started.fileName(), fileName);
        // The installer lies in a prefixed update folder directly inside the service's temporary
        // folder.
        QVERIFY2(started.dir().dirName().startsWith(QStringLiteral("orvexproxy-update-")),
                 qPrintable(started.absolutePath()));
        QCOMPARE(QFileInfo(started.absolutePath()).dir().absolutePath(), QDir(temporary.path()).absolutePath());

        // Several chunks arrived (the body is far larger than one read).
        QVERIFY2(observed.progress.size() >= 4, qPrintable(QString::number(observed.progress.size())));
        QCOMPARE(observed.progress.last(), std::optional<double>(1.0));
        // Everything but the final entry. The final 1.0 is reported again after the last chunk.
        const QList<std::optional<double>> perChunk = observed.progress.mid(0, observed.progress.size() - 1);
        // With any known total, fractions must rise strictly and stay within 1, and the last chunk
        // must reach exactly 1.0. The first below 0.5 shows progress begins early rather than only
        // at the end. With no total, every per-chunk entry is empty.
        if (announceSize || declareLength) {
            double previous = 0.0;
            for (const std::optional<double> &fraction : perChunk) {
                QVERIFY(fraction.has_value());
                QVERIFY(*fraction > previous && *fraction <= 1.0);
                previous = *fraction;
            }
            QCOMPARE(previous, 1.0);
            QVERIFY(*perChunk.first() < 0.5);
        } else {
            for (const std::optional<double> &fraction : perChunk)
                QVERIFY(!fraction.has_value());
        }
    }

    void progressStaysAtOneWhenMoreThanAnnouncedArrives()
    {
        const QByteArray bytes = randomBytes(300 * 1024);
        const auto server = serving(m_ca.issueServerIdentity(), bytes);
        QTemporaryDir temporary;
        Observed observed;
        auto service = installer(temporary.path(), &observed);
        // Announces 102400 bytes while the server sends 307200. Unclamped, the fraction would
        // reach 3.0, but every reported value must stay within [0, 1]. The size mismatch then
        // fails as FormatError before the hook.
        const AppUpdate update = offerFor(server->url(QStringLiteral("/setup.exe")), bytes, bytes.size() / 3);

        QVERIFY_THROWS_EXCEPTION(FormatError, runTask(install(service.get(), &observed, update)));

        QVERIFY(observed.progress.size() >= 2);
        for (const std::optional<double> &fraction : observed.progress) {
            QVERIFY(fraction.has_value());
            QVERIFY2(*fraction >= 0.0 && *fraction <= 1.0, qPrintable(QString::number(*fraction)));
        }
        QCOMPARE(observed.progress.last(), std::optional<double>(1.0));
        QCOMPARE(observed.beforeInstallCalls, 0);
    }

    void downloadFailureLeavesNothingBehind_data()
    {
        QTest::addColumn<QString>("fault");
        // Only the "before" and "start" rows reach the hook, so the hook runs after every download
        // check and before the starter.
        QTest::addColumn<QString>("error");   // a text ending in ": " names only the kind
        QTest::addColumn<int>("beforeInstallCalls");

        const QString format = QStringLiteral("FormatException: ");
        QTest::newRow("untrusted certificate") << "untrusted" << "TlsException: " << 0;
        QTest::newRow("no answer head") << "stall" << "TimeoutException: " << 0;
        QTest::newRow("insecure redirect") << "insecure redirect"
                                           << format + "The update download redirected to an insecure address." << 0;
        QTest::newRow("status 404") << "404" << "HttpException: Update download returned 404." << 0;
        QTest::newRow("short body") << "short" << format + "The update download size did not match." << 0;
        QTest::newRow("long body") << "long" << format + "The update download size did not match." << 0;
        QTest::newRow("wrong digest") << "digest"
                                      << format + "The update failed SHA-256 verification and was not opened." << 0;
        QTest::newRow("signed by another key")
            << "other key" << format + "The update publisher signature is invalid and was not opened." << 0;
        QTest::newRow("signed by another key, no size announced")
            << "other key unsized" << format + "The update publisher signature is invalid and was not opened." << 0;
        QTest::newRow("no size announced, body past the ceiling")
            << "ceiling" << format + "The update download is larger than 100 KiB." << 0;
        QTest::newRow("the download falls silent")
            << "silent" << "TimeoutException: The update download stopped arriving for 500 ms." << 0;
        QTest::newRow("signature over hexadecimal digest")
            << "hex signature" << format + "The update publisher signature is invalid and was not opened." << 0;
        QTest::newRow("beforeInstall fails") << "before" << "Bad state: The services did not stop." << 1;
        QTest::newRow("installer does not start") << "start" << "ProcessException: " << 1;
    }

    void downloadFailureLeavesNothingBehind()
    {
        QFETCH(QString, fault);
        QFETCH(QString, error);
        QFETCH(int, beforeInstallCalls);

        // A valid 200 KiB download; each row then spoils exactly one thing.
        const QByteArray bytes = randomBytes(200 * 1024);
        // The "untrusted" row alone uses a server from the unrelated authority.
        TestHttpServer server(fault == QLatin1String("untrusted") ? m_otherCa.issueServerIdentity()
                                                                  : m_ca.issueServerIdentity());
        // A second server with no identity, used as the insecure middle hop.
        TestHttpServer plain;
        ScriptedResponse good;
        good.body = bytes;
        server.respondWith(good);
        // A correct offer for the good answer, which the rows below then change.
        AppUpdate update = offerFor(server.url(QStringLiteral("/setup.exe")), bytes, bytes.size());

        if (fault == QLatin1String("stall")) {
            ScriptedResponse silent;
            silent.stall = true;
            server.respondWith(silent);
        } else if (fault == QLatin1String("insecure redirect")) {
            // https -> http -> https: the last hop is secure and serves the right file.
            const QUrl hop = plain.url(QStringLiteral("/hop"));
            const QUrl final = server.url(QStringLiteral("/final"));
            plain.respondWith(ScriptedResponse::redirect(final));
            // Anything but /final is sent to the plain hop, which sends the client back to /final.
            // So the file is right and only the middle hop is insecure.
            server.setHandler([hop, good](const RecordedRequest &request) {
                return request.target == "/final" ? good : ScriptedResponse::redirect(hop);
            });
        } else if (fault == QLatin1String("404")) {
            server.respondWith(ScriptedResponse::json(404, "missing"));
        } else if (fault == QLatin1String("short")) {
            // One byte more announced than served, so the body ends short.
            update.sizeBytes = bytes.size() + 1;
        } else if (fault == QLatin1String("long")) {
            update.sizeBytes = bytes.size() - 1;
        } else if (fault == QLatin1String("digest")) {
            // The digest and signature both belong to a different body, so the signature agrees
            // with the digest and only the SHA-256 check fails.
            update = offerFor(update.downloadUrl, bytes + "x", bytes.size());
        } else if (fault == QLatin1String("other key")) {
            // The digest is right, but the signature comes from a key the service was not given.
            update.signature = m_otherSigner.sign(sha256(bytes));
        } else if (fault == QLatin1String("other key unsized")) {
            update.signature = m_otherSigner.sign(sha256(bytes));
            update.sizeBytes = 0;
        } else if (fault == QLatin1String("ceiling")) {
            // Sent without a length: the body ends only when the connection does.
            good.declareLength = false;
            server.respondWith(good);
            update.sizeBytes = 0;
        } else if (fault == QLatin1String("silent")) {
            // Sends 1000 body bytes and then stalls, so the 500 ms silence limit ends the download
            // after it began.
            good.stallBodyAfter = 1000;
            server.respondWith(good);
        } else if (fault == QLatin1String("hex signature")) {
            // A right key over the wrong form of the digest: its hex text instead of its raw
            // bytes.
            update.signature = m_signer.sign(sha256(bytes).toHex());
        }

        QTemporaryDir temporary;
        Observed observed;
        // The starter fails only for "start", and the ceiling is lowered only for "ceiling".
        auto service = installer(temporary.path(), &observed, fault == QLatin1String("start"), false,
                                 fault == QLatin1String("ceiling") ? bytes.size() / 2 : kInstallerSizeCeiling);
        try {
            runTask(install(service.get(), &observed, update, fault == QLatin1String("before")));
            QFAIL("the download should have failed");
        } catch (const AppError &failure) {
            if (error.endsWith(QStringLiteral(": ")))
                QVERIFY2(failure.displayText().startsWith(error), qPrintable(failure.displayText()));
            else
                QCOMPARE(failure.displayText(), error);
        }

        // In no row is anything started or the process ended.
        QVERIFY(observed.startedProgram.isEmpty());
        QVERIFY(!observed.exitCode.has_value());
        QCOMPARE(observed.beforeInstallCalls, beforeInstallCalls);
        // The chain really went through the plain hop (Qt may send that request twice).
        if (fault == QLatin1String("insecure redirect"))
            QVERIFY(!plain.requests().isEmpty());
        // The folder stays, empty.
        const QStringList folders = updateFolders(temporary.path());
        // One update folder remains even in the TLS-failure row, so it exists before any
        // connection, and every row leaves it empty.
        QCOMPARE(folders.size(), 1);
        QCOMPARE(QDir(temporary.filePath(folders.first())).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
                 QStringList());
    }

    // Installers may come from any host with a publicly trusted certificate,
    // as well as from the relay.
    void downloadTrustsThePlatformRoots_data()
    {
        QTest::addColumn<bool>("signedByPlatformRoot");
        QTest::newRow("server signed by a platform root") << true;
        QTest::newRow("server signed by neither a platform root nor the relay authority") << false;
    }

    void downloadTrustsThePlatformRoots()
    {
        QFETCH(bool, signedByPlatformRoot);
        // A fresh authority made only for this test.
        TestCertificateAuthority platformRoot(QStringLiteral("Platform Root For This Run"));
        // Held for the whole test body so the planted root applies while the download runs.
        const PlantedPlatformRoots planted(platformRoot);
        const QByteArray bytes = randomBytes(64 * 1024);
        // The second row's server is signed by the unrelated authority, which is neither planted
        // nor in the relay bundle.
        const auto server =
            serving(signedByPlatformRoot ? platformRoot.issueServerIdentity() : m_otherCa.issueServerIdentity(), bytes);
        QTemporaryDir temporary;
        Observed observed;
        auto service = installer(temporary.path(), &observed);
        const AppUpdate update = offerFor(server->url(QStringLiteral("/setup.exe")), bytes, bytes.size());

        // The planted root is enough for the installer to be fetched and started. Otherwise TLS
        // fails before any request, and nothing starts.
        if (signedByPlatformRoot) {
            runTask(install(service.get(), &observed, update));
            QCOMPARE(observed.startedBytes, bytes);
            QCOMPARE(observed.exitCode, std::optional<int>(0));
        } else {
            QVERIFY_THROWS_EXCEPTION(TlsError, runTask(install(service.get(), &observed, update)));
            QVERIFY(server->requests().isEmpty());
            QVERIFY(observed.startedProgram.isEmpty());
        }
    }

    void installerMustBeTheOfferedNewerVersion_data()
    {
        QTest::addColumn<QString>("carried");   // what the installer says it installs; "" nothing
        QTest::addColumn<QString>("offered");
        QTest::addColumn<QString>("error");     // empty: it is started
        // The installed version is 1.9.9.
        QTest::newRow("the offered version") << "2.0.0" << "2.0.0" << QString();
        // A build suffix on the installer's version still matches the offered 2.0.0.
        QTest::newRow("the offered version with a build") << "2.0.0+71" << "2.0.0" << QString();
        // Signature and digest are valid here, so only the installer's own version refuses it.
        QTest::newRow("a signed older installer offered as newer")
            << "1.8.0" << "2.0.0"
            << "FormatException: The update installer is version 1.8.0, not the offered 2.0.0, and was not opened.";
        QTest::newRow("a newer installer than offered")
            << "2.1.0" << "2.0.0"
            << "FormatException: The update installer is version 2.1.0, not the offered 2.0.0, and was not opened.";
        // Equal versions in the offer and the installer are still refused as not newer than the
        // installed one.
        QTest::newRow("the installed version")
            << "1.9.9" << "1.9.9"
            << "FormatException: The update installer's version 1.9.9 is not newer than the installed 1.9.9 and was not "
               "opened.";
        QTest::newRow("no version of its own")
            << "" << "2.0.0" << "FormatException: The update installer does not say which version it installs and was not opened.";
    }

    void installerMustBeTheOfferedNewerVersion()
    {
        QFETCH(QString, carried);
        QFETCH(QString, offered);
        QFETCH(QString, error);
        const VersionedInstallers installers;
        const std::optional<QByteArray> bytes = installers.carrying(carried);
        // The row is skipped only when using real installers whose file is missing.
        if (!bytes)
            QSKIP("no such installer was built");
        TestHttpServer server(m_ca.issueServerIdentity());
        ScriptedResponse response;
        response.body = *bytes;
        server.respondWith(response);
        QTemporaryDir temporary;
        Observed observed;
        // The reader matches the installers, either the generated ones or the real ones.
        auto service = installer(temporary.path(), &observed, false, false, kInstallerSizeCeiling,
                                 installers.readVersion());
        // A correctly signed offer with the true size, so only the version can refuse it.
        const AppUpdate update = offerFor(server.url(QStringLiteral("/setup.exe")), *bytes, bytes->size(), offered);
        try {
            // 120 s leaves room for the real reader's own 60 s limit.
            runTask(install(service.get(), &observed, update), 120s);
            QVERIFY2(error.isEmpty(), "the installer was started");
            QCOMPARE(observed.startedBytes, *bytes);
        } catch (const AppError &failure) {
            QCOMPARE(failure.displayText(), error);
            QVERIFY(observed.startedProgram.isEmpty());
            // Refused rows never reach the hook, so the version is checked before the controller
            // is told.
            QCOMPARE(observed.beforeInstallCalls, 0);
        }
    }

    void startsTheVerifiedInstallerWithTheSilentSwitch()
    {
        // The fixture's path comes from the build, and the test fails if it cannot be read.
        QFile fixture(QStringLiteral(ORVEX_UPDATE_INSTALLER_FIXTURE));
        QVERIFY(fixture.open(QIODevice::ReadOnly));
        const QByteArray bytes = fixture.readAll();
        const auto server = serving(m_ca.issueServerIdentity(), bytes);
        QTemporaryDir temporary;
        Observed observed;
        // The real starter launches the fixture detached. The exit hook still only records the
        // code.
        auto service = installer(temporary.path(), &observed, false, true);

        runTask(install(service.get(), &observed, offerFor(server->url(QStringLiteral("/setup.exe")), bytes, bytes.size())));

        QCOMPARE(observed.exitCode, std::optional<int>(0));
        const QString record = observed.startedProgram + QStringLiteral(".args");
        // The test expects the running fixture to write its arguments into a ".args" file next to
        // itself. It polls because the fixture runs independently of this test.
        QVERIFY2(waitUntil([&] { return QFile::exists(record); }), qPrintable(record));
        QFile arguments(record);
        QVERIFY(arguments.open(QIODevice::ReadOnly));
        QCOMPARE(arguments.readAll(), QByteArray("/S\n"));
    }

    void processEndsWithZeroOnceTheInstallerRuns_data()
    {
        QTest::addColumn<QString>("disposal");
        // Passed as text on the child's command line.
        QTest::addColumn<QString>("limitMs");
        // Limits far beyond this test's wait, except where the limit is what ends it.
        QTest::newRow("disposal completes") << "completes" << "600000";
        QTest::newRow("disposal never completes") << "hangs" << "300";
        QTest::newRow("disposal throws") << "throws" << "600000";
    }

    void processEndsWithZeroOnceTheInstallerRuns()
    {
        QFETCH(QString, disposal);
        QFETCH(QString, limitMs);
        QFile fixture(QStringLiteral(ORVEX_UPDATE_INSTALLER_FIXTURE));
        QVERIFY(fixture.open(QIODevice::ReadOnly));
        const QByteArray bytes = fixture.readAll();
        const auto server = serving(m_ca.issueServerIdentity(), bytes);
        QTemporaryDir temporary;
        // The child cannot share this process's objects, so the relay authority reaches it as a
        // PEM file.
        const QString caFile = temporary.filePath(QStringLiteral("ca.pem"));
        QFile ca(caFile);
        QVERIFY(ca.open(QIODevice::WriteOnly));
        ca.write(m_ca.caPem());
        ca.close();
        // The child writes the disposal mode it saw here, and the test compares the content with
        // the row's mode.
        const QString marker = temporary.filePath(QStringLiteral("disposed"));
        const AppUpdate offer = offerFor(server->url(QStringLiteral("/setup.exe")), bytes, bytes.size());

        QProcess child;
        // The child gets the offer's parts, the public key, the CA file, the temporary folder, the
        // disposal mode, its limit and the marker path.
        child.start(QStringLiteral(ORVEX_APP_PARTS_FIXTURE),
                    {QStringLiteral("install"), offer.downloadUrl.toString(), offer.sha256, offer.signature,
                     QString::number(offer.sizeBytes), m_signer.publicKey(), caFile, temporary.path(), disposal,
                     limitMs, marker});
        // The server answers from this process's loop while the child runs.
        QVERIFY(waitUntil([&] { return child.state() == QProcess::NotRunning; }, 20s));
        QCOMPARE(child.exitStatus(), QProcess::NormalExit);
        // In all three rows, including a hanging or throwing disposal, the child must exit
        // normally with code 0, and stderr explains any failure.
        QVERIFY2(child.exitCode() == 0, child.readAllStandardError().constData());
        QFile disposed(marker);
        QVERIFY(disposed.open(QIODevice::ReadOnly));
        QCOMPARE(QString::fromUtf8(disposed.readAll()), disposal);

        // The child's service used the same temporary folder, so its single update folder is found
        // here.
        const QStringList folders = updateFolders(temporary.path());
        QCOMPARE(folders.size(), 1);
        const QString record =
            temporary.filePath(folders.first() + QStringLiteral("/OrvexProxy-2.0.0-Setup.exe.args"));
        QVERIFY2(waitUntil([&] { return QFile::exists(record); }), qPrintable(record));
        QFile arguments(record);
        QVERIFY(arguments.open(QIODevice::ReadOnly));
        QCOMPARE(arguments.readAll(), QByteArray("/S\n"));
    }
};

// Runs every private slot under a QCoreApplication, which the event-loop-driven servers and
// coroutines need.
QTEST_GUILESS_MAIN(UpdateServiceTest)
#include "test_update_service.moc"
