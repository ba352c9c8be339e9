#include "services/app_update_service.h"

#include "core/errors.h"
#include "core/json.h"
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

const QString kInvalidOffer = QStringLiteral("The relay returned invalid update data.");
const QString kInsecureRedirect = QStringLiteral("The update download redirected to an insecure address.");
const QString kSizeMismatch = QStringLiteral("The update download size did not match.");
const QString kTooLarge = QStringLiteral("The update download is larger than any installer may be.");
const QString kDigestMismatch = QStringLiteral("The update failed SHA-256 verification and was not opened.");
const QString kBadSignature = QStringLiteral("The update publisher signature is invalid and was not opened.");

constexpr qsizetype kSignatureBytes = crypto_sign_BYTES;

// Strict: any character outside the alphabet or misplaced padding is a failure.
std::optional<QByteArray> decodeBase64(const QString &text)
{
    const auto result = QByteArray::fromBase64Encoding(text.toUtf8(), QByteArray::AbortOnBase64DecodingErrors);
    if (!result)
        return std::nullopt;
    return *result;
}

std::optional<quint64> parseNumber(const QString &digits)
{
    bool ok = false;
    const quint64 value = digits.toULongLong(&ok, 10);
    if (!ok)
        return std::nullopt;
    return value;
}

} // namespace

// ---------------------------------------------------------------------------
// Versions

QCoro::Task<QString> installedAppVersion()
{
    static const QString version = platform::installedProductVersion().section(QLatin1Char('+'), 0, 0);
    co_return version;
}

std::optional<std::array<quint64, 3>> _versionParts(QString version)
{
    QString text = version.trimmed();
    if (text.startsWith(QLatin1Char('v')) || text.startsWith(QLatin1Char('V')))
        text.remove(0, 1);
    const qsizetype plus = text.indexOf(QLatin1Char('+'));
    if (plus >= 0)
        text.truncate(plus);
    // [0-9] rather than \d: only ASCII digits make a version.
    static const QRegularExpression pattern(QStringLiteral("\\A([0-9]+)\\.([0-9]+)\\.([0-9]+)\\z"));
    const QRegularExpressionMatch match = pattern.match(text);
    if (!match.hasMatch())
        return std::nullopt;
    std::array<quint64, 3> parts{};
    for (int i = 0; i < 3; ++i) {
        const std::optional<quint64> number = parseNumber(match.captured(i + 1));
        if (!number)
            return std::nullopt;
        parts[static_cast<std::size_t>(i)] = *number;
    }
    return parts;
}

bool isNewerVersion(const QString &candidate, const QString &current)
{
    const auto candidateParts = _versionParts(candidate);
    const auto currentParts = _versionParts(current);
    if (!candidateParts || !currentParts)
        return false;
    return *candidateParts > *currentParts;
}

QString installerFileName(const QString &version)
{
    static const QRegularExpression unsafe(QStringLiteral("[^0-9A-Za-z._-]"));
    QString cleaned = version;
    cleaned.replace(unsafe, QStringLiteral("_"));
    return QStringLiteral("OrvexProxy-") + cleaned + QStringLiteral("-Setup.exe");
}

// ---------------------------------------------------------------------------
// The offer

AppUpdate AppUpdate::fromJson(const Json &object)
{
    AppUpdate update;
    update.version = json::text(object, "version").trimmed();
    const QString urlText = json::text(object, "download_url").trimmed();
    update.sha256 = json::text(object, "sha256").trimmed().toLower();
    update.signature = json::text(object, "signature").trimmed();
    update.sizeBytes = json::integer(object, "size_bytes");

    update.downloadUrl = QUrl(urlText, QUrl::TolerantMode);
    const std::optional<QByteArray> signature = decodeBase64(update.signature);
    static const QRegularExpression digestPattern(QStringLiteral("\\A[a-f0-9]{64}\\z"));

    // An https address without a host could never be downloaded.
    const bool valid = !update.version.isEmpty() && update.downloadUrl.isValid()
        && update.downloadUrl.scheme() == QLatin1String("https") && !update.downloadUrl.host().isEmpty()
        && digestPattern.match(update.sha256).hasMatch() && signature && signature->size() == kSignatureBytes
        && update.sizeBytes >= 0;
    if (!valid)
        throw FormatError(kInvalidOffer);

    update.releaseNotes = json::text(object, "release_notes").trimmed();
    update.required = json::isTrue(object, "required");
    return update;
}

// ---------------------------------------------------------------------------
// The service

RelayAppUpdateService::RelayAppUpdateService(QString baseUrl, const AssetBundle &assets,
                                             InstalledVersion installedVersion, UpdateServiceDurations durations,
                                             QString publicKeyBase64, QString temporaryFolder,
                                             InstallerStarter startInstaller, ProcessEnder endProcess)
    : m_baseUrl(std::move(baseUrl))
    , m_assets(assets)
    , m_installedVersion(std::move(installedVersion))
    , m_durations(durations)
    , m_publicKeyBase64(std::move(publicKeyBase64))
    , m_temporaryFolder(std::move(temporaryFolder))
    , m_startInstaller(std::move(startInstaller))
    , m_endProcess(std::move(endProcess))
{
}

QByteArray RelayAppUpdateService::_bytes(const QString &asset) const
{
    return m_assets.load(asset);
}

std::unique_ptr<HttpClient> RelayAppUpdateService::_relayClient() const
{
    HttpClientOptions options;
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
    options.trustPlatformRoots = true;
    options.connectTimeout = m_durations.downloadConnectTimeout;
    return std::make_unique<HttpClient>(std::move(options));
}

QCoro::Task<std::optional<AppUpdate>> RelayAppUpdateService::checkForUpdate(QString consumerToken)
{
    const QString installedVersion = co_await m_installedVersion();

    // Encoded by hand: QUrlQuery would leave "+" as is, which servers read as a blank.
    const QUrl url(m_baseUrl + QStringLiteral("/v1/app/update?platform=windows&current_version=")
                       + QString::fromLatin1(QUrl::toPercentEncoding(installedVersion)),
                   QUrl::StrictMode);

    HttpRequest request;
    request.url = url;
    request.headers = {{"authorization", "Bearer " + consumerToken.trimmed().toUtf8()},
                       {"accept", "application/json"}};
    request.headTimeout = m_durations.checkHeadTimeout;

    // The client's destructor closes it, so every path below, failures included, ends with it closed.
    const std::unique_ptr<HttpClient> client = _relayClient();
    const std::unique_ptr<HttpResponse> response = co_await client->send(request);
    const int status = response->status();
    if (status == 204 || status == 404) {
        co_await response->discard();
        co_return std::nullopt;
    }
    const QByteArray body = co_await response->readAll();
    // The status decides before the body's encoding does: a refusal must read as a refusal.
    if (status != 200)
        throw HttpError(QStringLiteral("Update check returned %1.").arg(status));
    const AppUpdate offer = AppUpdate::fromJson(json::parseObject(body));
    if (!isNewerVersion(offer.version, installedVersion))
        co_return std::nullopt;
    co_return offer;
}

QString RelayAppUpdateService::_createInstallerPath(const QString &version) const
{
    QTemporaryDir folder(platform::joinPath(m_temporaryFolder, QStringLiteral("orvexproxy-update-XXXXXX")));
    if (!folder.isValid())
        throw PlainError(QStringLiteral("Could not create a temporary folder for the update: %1")
                             .arg(folder.errorString()));
    // The installer runs from here after this process has ended.
    folder.setAutoRemove(false);
    return platform::joinPath(QDir::toNativeSeparators(folder.path()), installerFileName(version));
}

QCoro::Task<> RelayAppUpdateService::_download(HttpClient *client, QString installerPath,
                                               ProgressCallback onProgress, AppUpdate update) const
{
    HttpRequest request;
    request.url = update.downloadUrl;
    request.headers = {{"accept", "application/octet-stream"}};
    request.headTimeout = m_durations.downloadHeadTimeout;
    request.followRedirects = true;
    const std::unique_ptr<HttpResponse> response = co_await client->send(request);

    const bool insecureHop = std::any_of(response->redirects().cbegin(), response->redirects().cend(),
                                         [](const QUrl &hop) {
                                             return hop.scheme().compare(QLatin1String("https"),
                                                                         Qt::CaseInsensitive) != 0;
                                         });
    if (insecureHop) {
        co_await response->discard();
        throw FormatError(kInsecureRedirect);
    }
    if (response->status() != 200) {
        co_await response->discard();
        throw HttpError(QStringLiteral("Update download returned %1.").arg(response->status()));
    }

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
            if (expected)
                onProgress(std::clamp(static_cast<double>(received) / static_cast<double>(*expected), 0.0, 1.0));
            else
                onProgress(std::nullopt);
        }
        // Past the announced size the download has already failed; reading on
        // would only let a hostile server fill the disk. Without an announced
        // size the ceiling alone bounds it.
        if (update.sizeBytes > 0 && received > update.sizeBytes)
            throw FormatError(kSizeMismatch);
        if (received > m_durations.installerSizeCeiling)
            throw FormatError(kTooLarge);
    }
    if (!file.flush())
        throw PlainError(QStringLiteral("Could not write the update: %1").arg(file.errorString()));
    file.close();
    if (file.error() != QFileDevice::NoError)
        throw PlainError(QStringLiteral("Could not write the update: %1").arg(file.errorString()));

    if (update.sizeBytes > 0 && received != update.sizeBytes)
        throw FormatError(kSizeMismatch);
}

void RelayAppUpdateService::_verify(const QString &installerPath, const AppUpdate &update) const
{
    QFile file(installerPath);
    if (!file.open(QIODevice::ReadOnly))
        throw PlainError(QStringLiteral("Could not read the update: %1").arg(file.errorString()));
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (!hash.addData(&file))
        throw PlainError(QStringLiteral("Could not read the update: %1").arg(file.errorString()));
    file.close();
    const QByteArray digest = hash.result();
    if (QString::fromLatin1(digest.toHex()) != update.sha256)
        throw FormatError(kDigestMismatch);

    // The publisher signs the raw 32-byte digest, not its hexadecimal text.
    const std::optional<QByteArray> signature = decodeBase64(update.signature);
    const std::optional<QByteArray> key = decodeBase64(m_publicKeyBase64);
    if (sodium_init() < 0)
        throw PlainError(QStringLiteral("The signature check is not available."));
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

QCoro::Task<> RelayAppUpdateService::downloadAndInstall(BeforeInstall beforeInstall, ProgressCallback onProgress,
                                                        AppUpdate update)
{
    const std::unique_ptr<HttpClient> client = _downloadClient();
    const QString installerPath = _createInstallerPath(update.version);

    std::exception_ptr failure;
    try {
        co_await _download(client.get(), installerPath, onProgress, update);
        _verify(installerPath, update);
        if (onProgress)
            onProgress(1.0);
        co_await beforeInstall();
        m_startInstaller(installerPath, {QStringLiteral("/S")});
    } catch (...) {
        failure = std::current_exception();
    }

    if (failure) {
        // Nothing unverified or unstarted stays behind; the folder does (it may be in use).
        std::exception_ptr removalFailure;
        QFile installer(installerPath);
        if (installer.exists() && !installer.remove())
            removalFailure = std::make_exception_ptr(
                PlainError(QStringLiteral("Could not delete the update: %1").arg(installer.errorString())));
        client->close();
        std::rethrow_exception(removalFailure ? removalFailure : failure);
    }

    co_await m_endProcess(0);
}

void RelayAppUpdateService::startDetached(const QString &program, const QStringList &arguments)
{
    // A downloaded file carries no execute permission on POSIX systems; on
    // Windows this only keeps the file writable.
    QFile::setPermissions(program, QFile::permissions(program) | QFileDevice::ExeOwner | QFileDevice::ReadOwner);
    if (!QProcess::startDetached(program, arguments))
        throw ProcessError(program, arguments, QStringLiteral("The installer could not be started."));
}

namespace {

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
    if (disposal) {
        auto done = std::make_shared<QPromise<void>>();
        done->start();
        QFutureWatcher<void> watcher;
        watcher.setFuture(done->future());
        settleDisposal(std::move(disposal), done);
        if (!done->future().isFinished())
            co_await firstSignal(&watcher, limit, &QFutureWatcher<void>::finished);
    }
    std::fflush(nullptr);
    std::_Exit(exitCode);
}

} // namespace

RelayAppUpdateService::ProcessEnder RelayAppUpdateService::endingAfter(Disposal disposal,
                                                                       std::chrono::milliseconds limit)
{
    return [disposal = std::move(disposal), limit](int exitCode) { return endAfterDisposal(disposal, limit, exitCode); };
}

} // namespace orvex
