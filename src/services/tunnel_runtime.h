#pragma once

#include "core/build_settings.h"
#include "core/shared_result.h"
#include "core/step_marks.h"
#include "net/http_client.h"
#include "platform/paths.h"
#include "services/service_interfaces.h"
#include "services/proxy_switch.h"

#include <QList>
#include <QPointer>
#include <QSslCertificate>
#include <QString>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <memory>
#include <vector>

namespace orvex {

class CompanionProcess;

// Every limit of the runtime; tests pass shorter ones.
struct TunnelRuntimeDurations
{
    std::chrono::milliseconds portProbeTimeout{150};
    std::chrono::milliseconds portReleaseWait{2000};
    std::chrono::milliseconds portReleasePoll{75};
    std::chrono::milliseconds clientReadyLimit{8000};
    std::chrono::milliseconds clientExitPoll{100};
    std::chrono::milliseconds clientReadyConnectTimeout{200};
    std::chrono::milliseconds clientReadyPause{100};
    std::chrono::milliseconds terminateWait{3000};
    std::chrono::milliseconds killWait{2000};
    std::chrono::milliseconds contributorReadyLimit{12000};
    std::chrono::milliseconds exitCheckConnectTimeout{6000};
    std::chrono::milliseconds exitCheckHeadTimeout{10000};
};

// How the exit address is fetched through the local proxy.
struct ExitCheckOptions
{
    // A public HTTPS service that answers a GET of its root with the caller's address.
    QUrl echoUrl{QString::fromLatin1(settings::kAddressEchoUrl)};
    // Trusted besides the platform's roots.
    QList<QSslCertificate> extraRoots;
    QString proxyHost = QString::fromLatin1(settings::kLocalHost);
    quint16 proxyPort = settings::kLocalHttpPort;
    std::chrono::milliseconds connectTimeout{6000};
    std::chrono::milliseconds headTimeout{10000};
    // An address is at most 45 characters; a captive portal's page is not one either.
    BodyLimits answer{4 << 10, std::chrono::seconds(10), std::nullopt, QStringLiteral("The exit IP check's answer")};
};

// The public address the echo service sees through the local proxy's HTTP
// listener: trimmed, a valid IPv4 or IPv6 address. A fresh client per call,
// closed on every path.
QCoro::Task<QString> exitAddressThroughLocalProxy(ExitCheckOptions options = {});

// Where the companions and ca.pem are looked for.
struct CompanionSearch
{
    // The only place a release build looks: where the installer puts them.
    QString executableFolder = platform::runningExecutableFolder();
    // Development builds look first in ORVEXPROXY_BIN_DIR and afterwards in bin/
    // and certs/ in the working folder and its ancestors.
    bool developmentPaths = settings::kDevelopmentSearchPaths;
};

struct TunnelRuntimeSettings
{
    QString relayHost = QString::fromLatin1(settings::kRelayHost);
    quint16 clientRelayPort = settings::kClientRelayPort;
    quint16 contributorPort = settings::kContributorPort;
    QString localHost = QString::fromLatin1(settings::kLocalHost);
    quint16 socksPort = settings::kLocalSocksPort;
    quint16 httpPort = settings::kLocalHttpPort;
    QUrl addressEchoUrl{QString::fromLatin1(settings::kAddressEchoUrl)};
    QList<QSslCertificate> extraEchoRoots;
    TunnelRuntimeDurations durations;
    CompanionSearch search;
    // The steps of a start and an activation, for a measurement's breakdown.
    StepMarks stepMarks;
};

// Runs the two companions (the local proxy and the sharing agent) as child
// processes, switches the desktop's proxy setting through the proxy switch it
// is given and announces state changes queued, through changed().
class ProcessTunnelRuntime final : public TunnelRuntime
{
    Q_OBJECT
public:
    // The runtime is the switch's only user: nothing else may call it.
    explicit ProcessTunnelRuntime(std::shared_ptr<ProxySwitch> proxySwitch, TunnelRuntimeSettings settings = {},
                                  QObject *parent = nullptr);
    ~ProcessTunnelRuntime() override;

    bool clientRunning() const override;
    bool contributorRunning() const override;
    bool supportsLocalTunnel() const override { return true; }
    bool switchesDesktopProxy() const override { return m_proxySwitch->switchesDesktopSetting(); }

    QCoro::Task<> prepare() override;
    QCoro::Task<> startClient(QString city, QString country, QString deviceToken) override;
    QCoro::Task<QString> detectExitAddress() override;
    QCoro::Task<> activateClient() override;
    QCoro::Task<> stopClient() override;
    QCoro::Task<> startContributor(QString deviceToken) override;
    QCoro::Task<> stopContributor() override;
    QCoro::Task<> dispose() override;

private:
    using Companion = std::shared_ptr<CompanionProcess>;
    enum class CompanionKind { Client, Contributor };

    // Fails with a state error once disposal has begun.
    void _requireNotDisposed() const;
    QCoro::Task<> _dispose();
    QCoro::Task<> _prepareLocalProxyPorts();
    // The local proxy's ports that something listens on, SOCKS first.
    QCoro::Task<QStringList> _busyLocalProxyPorts();
    QCoro::Task<bool> _isPortListening(quint16 port);
    QCoro::Task<bool> _canConnect(quint16 port, std::chrono::milliseconds timeout);
    QCoro::Task<> _stopOrphanedOrvexClient();
    QCoro::Task<> _stopOrphanedOrvexAgent();
    QString _findBinary(const QString &name) const;
    QString _findCA() const;

    QCoro::Task<> _startProcess(Companion companion, QString program, QStringList arguments, QString deviceToken);
    QCoro::Task<> _waitForPort(Companion companion);
    static QString _clientStartError(const QString &errorText);
    static QString _contributorStartError(const QString &errorText);
    QCoro::Task<> _terminateProcess(Companion companion);
    static QCoro::Task<> _watch(QPointer<ProcessTunnelRuntime> runtime, Companion companion, CompanionKind kind);
    void _handleContributorLine(CompanionProcess *companion, const QString &line);
    void _retire(const Companion &companion);
    void _emitChange();

    TunnelRuntimeSettings m_settings;
    // Shared with running watches, which may outlive a restore they started.
    std::shared_ptr<ProxySwitch> m_proxySwitch;
    Companion m_clientProcess;
    Companion m_contributorProcess;
    // Processes asked to end after a failed start, kept until they have.
    std::vector<Companion> m_retiring;
    bool m_clientActive = false;
    bool m_contributorSharing = false;
    bool m_changesClosed = false;
    bool m_disposed = false;
    SharedResult<void> m_disposal;
};

} // namespace orvex
