/*
 * Checks the relay for a newer release and installs it. checkForUpdate asks the relay, over a
 * client that trusts only the bundled CA, and returns an offer only when it is newer than the
 * installed version. downloadAndInstall then works in a fixed order: download into a kept
 * temporary folder, check the size, SHA-256 and publisher signature, check the version the
 * installer carries, run beforeInstall, start the installer, and end the process. On any failure
 * before the end, the downloaded file is deleted and the error is rethrown. endingAfter builds the
 * process ender, which waits a bounded time for disposal and then exits immediately.
 */
#include "services/app_update_service.h"

#include "core/errors.h"
#include "core/json.h"
#include "services/update_offer.h"
#include "net/http_client.h"
#include "platform/installed_version.h"
#include "platform/paths.h"

#include "core/signal_wait.h"

#include <QFutureWatcher>
#include <QPromise>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QUrl>

#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace orvex {

namespace {

const QString kInsecureRedirect = QStringLiteral("The update download redirected to an insecure address.");
const QString kSizeMismatch = QStringLiteral("The update download size did not match.");
const QString kDigestMismatch = QStringLiteral("The update failed SHA-256 verification and was not opened.");
const QString kBadSignature = QStringLiteral("The update publisher signature is invalid and was not opened.");
const QString kUnnamedVersion =
    QStringLiteral("The update installer does not say which version it installs and was not opened.");

// "1.9.0": only the numbers, whatever else the text held.
QString versionText(const std::array<quint64, 3> &parts)
{
    return QStringLiteral("%1.%2.%3").arg(parts[0]).arg(parts[1]).arg(parts[2]);
}

} // namespace

// ---------------------------------------------------------------------------
// Versions

QCoro::Task<QString> installedAppVersion()
{
    // The function-local static is computed on the first call only; "1.9.0+abc" gives "1.9.0", and
    // text without "+" is kept whole.
    static const QString version = platform::installedProductVersion().section(QLatin1Char('+'), 0, 0);
    co_return version;
}

QString installerFileName(const QString &version)
{
    static const QRegularExpression unsafe(QStringLiteral("[^0-9A-Za-z._-]"));
    QString cleaned = version;
    // Every character outside letters, digits, ".", "_" and "-" becomes "_", so "1.9.0+rc/2" gives
    // "OrvexProxy-1.9.0_rc_2-Setup.exe", and the version cannot add folders to the path.
    cleaned.replace(unsafe, QStringLiteral("_"));
    return QStringLiteral("OrvexProxy-") + cleaned + QStringLiteral("-Setup.exe");
}

// ---------------------------------------------------------------------------
// The service

RelayAppUpdateService::RelayAppUpdateService(QString baseUrl, const AssetBundle &assets,
                                             InstalledVersion installedVersion, UpdateServiceDurations durations,
                                             QString publicKeyBase64, QString temporaryFolder,
                                             InstallerStarter startInstaller, ProcessEnder endProcess,
                                             InstallerVersionReader readInstallerVersion)
    : m_baseUrl(std::move(baseUrl))
    , m_assets(assets)
    , m_installedVersion(std::move(installedVersion))
    , m_durations(durations)
    , m_publicKeyBase64(std::move(publicKeyBase64))
    , m_temporaryFolder(std::move(temporaryFolder))
    , m_startInstaller(std::move(startInstaller))
    , m_endProcess(std::move(endProcess))
    , m_readInstallerVersion(std::move(readInstallerVersion))
{
}

QByteArray RelayAppUpdateService::_bytes(const QString &asset) const
{
    return m_assets.load(asset);
}

std::unique_ptr<HttpClient> RelayAppUpdateService::_relayClient() const
{
    HttpClientOptions options;
    // Only the bundled relay CA is trusted here; platform roots are switched off.
    options.trustedRoots = HttpClient::certificatesFromPem(_bytes(QString::fromLatin1(settings::kRelayCaAsset)));
    options.trustPlatformRoots = false;
    // Whatever the TLS backend makes of the list, the answer must come from the product CA's chain.
    options.requiredAnchors = options.trustedRoots;
    options.connectTimeout = m_durations.checkConnectTimeout;
    return std::make_unique<HttpClient>(std::move(options));
}

std::unique_ptr<HttpClient> RelayAppUpdateService::_downloadClient() const
{
    HttpClientOptions options;
    options.trustedRoots = HttpClient::certificatesFromPem(_bytes(QString::fromLatin1(settings::kRelayCaAsset)));
    // Downloads accept a server that chains either to the platform roots or to the bundled relay
    // CA; authenticity rests on the digest and signature checks that follow.
    options.trustPlatformRoots = true;
    options.connectTimeout = m_durations.downloadConnectTimeout;
    return std::make_unique<HttpClient>(std::move(options));
}

QCoro::Task<std::optional<AppUpdate>> RelayAppUpdateService::checkForUpdate(QString consumerToken)
{
    // An injected version such as "1.9.0+abc" goes into the query as "1.9.0%2Babc".
    const QString installedVersion = co_await m_installedVersion();

    // Encoded by hand: QUrlQuery would leave "+" as is, which servers read as a blank.
    const QUrl url(m_baseUrl + QStringLiteral("/v1/app/update?platform=windows&current_version=")
                       + QString::fromLatin1(QUrl::toPercentEncoding(installedVersion)),
                   QUrl::StrictMode);

    HttpRequest request;
    request.url = url;
    // Surrounding whitespace in the token is trimmed so it does not end up inside the header
    // value.
    request.headers = {{"authorization", "Bearer " + consumerToken.trimmed().toUtf8()},
                       {"accept", "application/json"}};
    request.headTimeout = m_durations.checkHeadTimeout;
    request.bodyLimits = m_durations.checkAnswer;

    // The client's destructor closes it, so every path below, failures included, ends with it closed.
    const std::unique_ptr<HttpClient> client = _relayClient();
    const std::unique_ptr<HttpResponse> response = co_await client->send(request);
    const int status = response->status();
    // 204 and 404 both mean no offer; the body is discarded rather than parsed.
    if (status == 204 || status == 404) {
        co_await response->discard();
        co_return std::nullopt;
    }
    // The body is read within the checkAnswer size and time limits before the status is judged, so
    // an oversized answer fails on those limits.
    const QByteArray body = co_await response->readAll();
    // The status decides before the body's encoding does: a refusal must read as a refusal.
    if (status != 200)
        throw HttpError(QStringLiteral("Update check returned %1.").arg(status));
    const AppUpdate offer = AppUpdate::fromJson(json::parseObject(body));
    // An offer that is not newer than the installed version is treated as no offer, even with
    // status 200.
    if (!isNewerVersion(offer.version, installedVersion))
        co_return std::nullopt;
    co_return offer;
}

QString RelayAppUpdateService::_createInstallerPath(const QString &version) const
{
    // QTemporaryDir replaces XXXXXX with a unique suffix, so concurrent downloads never share a
    // folder.
    QTemporaryDir folder(platform::joinPath(m_temporaryFolder, QStringLiteral("orvexproxy-update-XXXXXX")));
    if (!folder.isValid())
        throw PlainError(QStringLiteral("Could not create a temporary folder for the update: %1")
                             .arg(folder.errorString()));
    // The installer runs from here after this process has ended.
    folder.setAutoRemove(false);
    // Without setAutoRemove(false), the QTemporaryDir destructor would delete the folder as soon
    // as this function returns.
    return platform::joinPath(QDir::toNativeSeparators(folder.path()), installerFileName(version));
}

QCoro::Task<> RelayAppUpdateService::_download(HttpClient *client, QString installerPath,
                                               ProgressCallback onProgress, AppUpdate update) const
{
    HttpRequest request;
    request.url = update.downloadUrl;
    request.headers = {{"accept", "application/octet-stream"}};
    request.headTimeout = m_durations.downloadHeadTimeout;
    request.bodyLimits = BodyLimits{m_durations.installerSizeCeiling, m_durations.downloadTransferTimeout,
                                    m_durations.downloadSilenceTimeout, QStringLiteral("The update download")};
    request.followRedirects = true;
    const std::unique_ptr<HttpResponse> response = co_await client->send(request);

    // A single plain-HTTP hop anywhere in the redirect chain rejects the download, whatever the
    // final scheme is; the scheme is compared case-insensitively.
    const bool insecureHop = std::any_of(response->redirects().cbegin(), response->redirects().cend(),
                                         [](const QUrl &hop) {
                                             return hop.scheme().compare(QLatin1String("https"),
                                                                         Qt::CaseInsensitive) != 0;
                                         });
    if (insecureHop) {
        co_await response->discard();
        throw FormatError(kInsecureRedirect);
    }
    // Any status other than 200, including other 2xx codes, is a failure; the body is discarded
    // first.
    if (response->status() != 200) {
        co_await response->discard();
        throw HttpError(QStringLiteral("Update download returned %1.").arg(response->status()));
    }

    // The offer's size takes precedence, then a positive Content-Length; with neither, progress is
    // reported as unknown (nullopt).
    std::optional<qint64> expected;
    if (update.sizeBytes > 0)
        expected = update.sizeBytes;
    else if (const std::optional<qint64> declared = response->contentLength(); declared && *declared > 0)
        expected = *declared;

    QFile file(installerPath);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        throw PlainError(QStringLiteral("Could not write the update: %1").arg(file.errorString()));
    qint64 received = 0;
    while (true) {
        // Kept out of the loop condition: GCC 12 mishandles co_await there.
        const std::optional<QByteArray> chunk = co_await response->readChunk();
        if (!chunk)
            break;
        if (file.write(*chunk) != chunk->size())
            throw PlainError(QStringLiteral("Could not write the update: %1").arg(file.errorString()));
        received += chunk->size();
        if (onProgress) {
            // For example, 25 MiB received of a 50 MiB expected size reports 0.5; the clamp keeps
            // the value at 1.0 when a server sends more than its Content-Length announced.
            if (expected)
                onProgress(std::clamp(static_cast<double>(received) / static_cast<double>(*expected), 0.0, 1.0));
            else
                onProgress(std::nullopt);
        }
        // Past the announced size the download has already failed; reading on
        // would only let a hostile server fill the disk. Without an announced
        // size the request's ceiling alone bounds it.
        if (update.sizeBytes > 0 && received > update.sizeBytes)
            throw FormatError(kSizeMismatch);
    }
    // Flush and close errors are checked separately, so a full disk shows up as a write error
    // rather than as a later digest mismatch.
    if (!file.flush())
        throw PlainError(QStringLiteral("Could not write the update: %1").arg(file.errorString()));
    file.close();
    if (file.error() != QFileDevice::NoError)
        throw PlainError(QStringLiteral("Could not write the update: %1").arg(file.errorString()));

    // Inside the loop only an overrun is caught; this line also rejects a body that ended short of
    // the offered size.
    if (update.sizeBytes > 0 && received != update.sizeBytes)
        throw FormatError(kSizeMismatch);
}

void RelayAppUpdateService::_verify(const QString &installerPath, const AppUpdate &update) const
{
    QFile file(installerPath);
    if (!file.open(QIODevice::ReadOnly))
        throw PlainError(QStringLiteral("Could not read the update: %1").arg(file.errorString()));
    // The hash is computed on the file as written to disk, not on the chunks in memory.
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (!hash.addData(&file))
        throw PlainError(QStringLiteral("Could not read the update: %1").arg(file.errorString()));
    file.close();
    const QByteArray digest = hash.result();
    // toHex gives lowercase hex, so this comparison is exact and case-sensitive against the
    // offer's sha256 text.
    if (QString::fromLatin1(digest.toHex()) != update.sha256)
        throw FormatError(kDigestMismatch);

    // The publisher signs the raw 32-byte digest, not its hexadecimal text.
    const std::optional<QByteArray> signature = decodeStrictBase64(update.signature);
    const std::optional<QByteArray> key = decodeStrictBase64(m_publicKeyBase64);
    // sodium_init may be called repeatedly; only a negative result means the library could not
    // start.
    if (sodium_init() < 0)
        throw PlainError(QStringLiteral("The signature check is not available."));
    // Short-circuiting makes libsodium see only a signature of crypto_sign_BYTES and a key of
    // crypto_sign_PUBLICKEYBYTES; a bad base64 text or a wrong length fails without the call.
    const bool verified = signature && signature->size() == crypto_sign_BYTES && key
        && key->size() == crypto_sign_PUBLICKEYBYTES
        && crypto_sign_verify_detached(reinterpret_cast<const unsigned char *>(signature->constData()),
                                       reinterpret_cast<const unsigned char *>(digest.constData()),
                                       static_cast<unsigned long long>(digest.size()),
                                       reinterpret_cast<const unsigned char *>(key->constData()))
            == 0;
    if (!verified)
        throw FormatError(kBadSignature);
}

// The signature covers the file, not the offer's version: a signed older
// installer could be offered as a newer one. Where an installer names its own
// version, it must be the offered one and newer than the installed one.
QCoro::Task<> RelayAppUpdateService::_requireOfferedVersion(QString installerPath, AppUpdate update) const
{
    // None means the platform's installers carry no version, so this check is skipped. An empty
    // text continues and fails below as unnamed.
    const std::optional<QString> carried = m_readInstallerVersion(installerPath);
    if (!carried)
        co_return;
    const std::optional<std::array<quint64, 3>> installerParts = _versionParts(*carried);
    if (!installerParts)
        throw FormatError(kUnnamedVersion);
    const QString installer = versionText(*installerParts);
    const std::optional<std::array<quint64, 3>> offeredParts = _versionParts(update.version);
    // Only the three numbers are compared, so "2.0.0" matches "2.0.0-beta". An offered version
    // with no numbers never equals a parsed one and is reported as "one".
    if (installerParts != offeredParts)
        throw FormatError(QStringLiteral("The update installer is version %1, not the offered %2, and was not opened.")
                              .arg(installer, offeredParts ? versionText(*offeredParts) : QStringLiteral("one")));
    const QString installed = co_await m_installedVersion();
    // This check guards against an installer that matches a stale offer whose version is not above
    // the one now installed.
    if (!isNewerVersion(*carried, installed)) {
        const std::optional<std::array<quint64, 3>> installedParts = _versionParts(installed);
        throw FormatError(QStringLiteral("The update installer's version %1 is not newer than the installed %2 and was "
                                         "not opened.")
                              .arg(installer, installedParts ? versionText(*installedParts) : QStringLiteral("one")));
    }
}

QCoro::Task<> RelayAppUpdateService::downloadAndInstall(BeforeInstall beforeInstall, ProgressCallback onProgress,
                                                        AppUpdate update)
{
    const std::unique_ptr<HttpClient> client = _downloadClient();
    // This line sits outside the try: if the folder cannot be made, the error propagates directly,
    // with no file to remove.
    const QString installerPath = _createInstallerPath(update.version);

    // The failure is captured and handled after the try block, so cleanup runs exactly once
    // whichever step threw.
    std::exception_ptr failure;
    try {
        co_await _download(client.get(), installerPath, onProgress, update);
        _verify(installerPath, update);
        co_await _requireOfferedVersion(installerPath, update);
        // Progress reaches 1.0 only after every check has passed, never straight after the bytes
        // arrive.
        if (onProgress)
            onProgress(1.0);
        // beforeInstall runs after verification, so an update that is rejected never triggers it.
        co_await beforeInstall();
        m_startInstaller(installerPath, {QStringLiteral("/S")});
    } catch (...) {
        failure = std::current_exception();
    }

    if (failure) {
        // Nothing unverified or unstarted stays behind; the folder does (it may be in use).
        std::exception_ptr removalFailure;
        QFile installer(installerPath);
        // Only the file is removed; the folder from _createInstallerPath is left behind. A failure
        // to delete takes precedence over the original error, so a leftover installer is reported.
        if (installer.exists() && !installer.remove())
            removalFailure = std::make_exception_ptr(
                PlainError(QStringLiteral("Could not delete the update: %1").arg(installer.errorString())));
        client->close();
        std::rethrow_exception(removalFailure ? removalFailure : failure);
    }

    // This runs only after the installer has started; the default ender never returns, and a
    // returning ender completes the task normally.
    co_await m_endProcess(0);
}

void RelayAppUpdateService::startDetached(const QString &program, const QStringList &arguments)
{
    // A downloaded file carries no execute permission on POSIX systems; on
    // Windows this only keeps the file writable.
    QFile::setPermissions(program, QFile::permissions(program) | QFileDevice::ExeOwner | QFileDevice::ReadOwner);
    // QProcess::startDetached returns false when the program cannot be launched; that becomes a
    // ProcessError naming the program and its arguments.
    if (!QProcess::startDetached(program, arguments))
        throw ProcessError(program, arguments, QStringLiteral("The installer could not be started."));
}

namespace {

// The promise is finished even when disposal throws, so the waiter in endAfterDisposal is released
// in every case.
QCoro::Task<> settleDisposal(RelayAppUpdateService::Disposal disposal, std::shared_ptr<QPromise<void>> done)
{
    try {
        co_await disposal();
    } catch (...) {
        // Ending goes on: the installer is already running.
    }
    done->finish();
}

QCoro::Task<> endAfterDisposal(RelayAppUpdateService::Disposal disposal, std::chrono::milliseconds limit, int exitCode)
{
    // A null disposal skips the wait, and the process exits at once.
    if (disposal) {
        auto done = std::make_shared<QPromise<void>>();
        done->start();
        QFutureWatcher<void> watcher;
        watcher.setFuture(done->future());
        settleDisposal(std::move(disposal), done);
        // The QCoro task starts eagerly, so a disposal that finishes synchronously has already
        // completed the future; waiting for the watcher's signal then would stall until the limit.
        if (!done->future().isFinished())
            co_await firstSignal(&watcher, limit, &QFutureWatcher<void>::finished);
    }
    // std::_Exit runs no atexit handlers or destructors and does not flush C streams, so every
    // open stream is flushed here first.
    std::fflush(nullptr);
    std::_Exit(exitCode);
}

} // namespace

RelayAppUpdateService::ProcessEnder RelayAppUpdateService::endingAfter(Disposal disposal,
                                                                       std::chrono::milliseconds limit)
{
    // Each call passes a copy of the captured disposal and the limit to endAfterDisposal, together
    // with that call's exit code.
    return [disposal = std::move(disposal), limit](int exitCode) { return endAfterDisposal(disposal, limit, exitCode); };
}

} // namespace orvex
