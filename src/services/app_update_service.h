#pragma once

#include "core/asset_bundle.h"
#include "core/build_settings.h"
#include "net/http_client.h"
#include "platform/environment.h"
#include "platform/installed_version.h"
#include "services/service_interfaces.h"
#include "services/update_offer.h"

#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace orvex {

// The installed release: the product version up to its first "+", read once per process.
QCoro::Task<QString> installedAppVersion();

// The installer's file name for an offered version, unsafe characters replaced.
QString installerFileName(const QString &version);

// No installer is larger than this, whatever the offer or the server says:
// a 0-byte offer or a body that never ends must not fill the disk. Generous,
// at several times the size of today's installer.
constexpr qint64 kInstallerSizeCeiling = qint64(512) * 1024 * 1024;

// The limits of checks and downloads; tests pass smaller ones.
struct UpdateServiceDurations
{
    std::chrono::milliseconds checkConnectTimeout{std::chrono::seconds(8)};
    std::chrono::milliseconds checkHeadTimeout{std::chrono::seconds(10)};
    // An offer is a few hundred bytes, its release notes included.
    BodyLimits checkAnswer{1 << 20, std::chrono::seconds(30), std::nullopt, QStringLiteral("The update check's answer")};
    std::chrono::milliseconds downloadConnectTimeout{std::chrono::seconds(15)};
    std::chrono::milliseconds downloadHeadTimeout{std::chrono::seconds(30)};
    qint64 installerSizeCeiling = kInstallerSizeCeiling;
    // A 100 MiB installer still arrives at 30 KiB/s; a server that trickles
    // or falls silent does not hold the update dialog for longer.
    std::chrono::milliseconds downloadTransferTimeout{std::chrono::hours(1)};
    std::chrono::milliseconds downloadSilenceTimeout{std::chrono::seconds(60)};
};

// Asks the relay for newer releases, and downloads, verifies and starts their
// installers. Keeps no state between calls: every check and every download has
// its own HTTPS client.
class RelayAppUpdateService final : public AppUpdateService
{
public:
    using InstalledVersion = std::function<QCoro::Task<QString>()>;
    // Starts the program detached; throws when it cannot be started.
    using InstallerStarter = std::function<void(const QString &program, const QStringList &arguments)>;
    // Ends this process with the code; completes only if it could not.
    using ProcessEnder = std::function<QCoro::Task<>(int exitCode)>;
    using Disposal = std::function<QCoro::Task<>()>;
    // The version a downloaded installer carries itself, "" when it carries
    // none; none where installers cannot carry one.
    using InstallerVersionReader = std::function<std::optional<QString>(const QString &installerPath)>;

    RelayAppUpdateService(QString baseUrl, const AssetBundle &assets, InstalledVersion installedVersion,
                          UpdateServiceDurations durations = {},
                          QString publicKeyBase64 = QString::fromLatin1(settings::kUpdatePublicKeyBase64),
                          QString temporaryFolder = platform::temporaryFolder(),
                          InstallerStarter startInstaller = &RelayAppUpdateService::startDetached,
                          ProcessEnder endProcess = endingAfter(nullptr, kDisposalBeforeInstallLimit),
                          InstallerVersionReader readInstallerVersion = &platform::installerProductVersion);

    QCoro::Task<std::optional<AppUpdate>> checkForUpdate(QString consumerToken) override;
    QCoro::Task<> downloadAndInstall(BeforeInstall beforeInstall, ProgressCallback onProgress,
                                     AppUpdate update) override;

    // The real starter: no shell, no pipes, not waited for.
    static void startDetached(const QString &program, const QStringList &arguments);
    // The real ending once the installer runs: awaits `disposal` (the
    // controller's dispose(), which stops the companions and restores the
    // proxy) for at most `limit`, then ends the process at once. Nothing may
    // run on after that: the installer replaces this program's files.
    // The composition passes its disposal in, e.g.
    //   endingAfter([&controller] { return controller->dispose(); })
    // with a pointer filled once the controller exists.
    static ProcessEnder endingAfter(Disposal disposal,
                                    std::chrono::milliseconds limit = kDisposalBeforeInstallLimit);
    static constexpr std::chrono::milliseconds kDisposalBeforeInstallLimit{8000};

private:
    std::unique_ptr<HttpClient> _relayClient() const;
    std::unique_ptr<HttpClient> _downloadClient() const;
    QByteArray _bytes(const QString &asset) const;
    QString _createInstallerPath(const QString &version) const;
    QCoro::Task<> _download(HttpClient *client, QString installerPath, ProgressCallback onProgress,
                            AppUpdate update) const;
    void _verify(const QString &installerPath, const AppUpdate &update) const;
    QCoro::Task<> _requireOfferedVersion(QString installerPath, AppUpdate update) const;

    QString m_baseUrl;
    const AssetBundle &m_assets;
    InstalledVersion m_installedVersion;
    UpdateServiceDurations m_durations;
    QString m_publicKeyBase64;
    QString m_temporaryFolder;
    InstallerStarter m_startInstaller;
    ProcessEnder m_endProcess;
    InstallerVersionReader m_readInstallerVersion;
};

} // namespace orvex
