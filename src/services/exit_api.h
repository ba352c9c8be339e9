#pragma once

#include "core/asset_bundle.h"
#include "core/build_settings.h"
#include "core/clock.h"
#include "core/json.h"
#include "core/shared_result.h"
#include "net/http_client.h"
#include "services/service_interfaces.h"

#include <QDateTime>
#include <QUrl>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace orvex {

// Time and size limits of the relay client and the IP information lookups.
// The defaults are the product's; tests pass short ones.
struct ExitApiDurations
{
    // From the start of a request until its connection is up (relay and lookups).
    std::chrono::milliseconds connectTimeout{std::chrono::seconds(8)};
    // A kept-alive relay connection idle for this long is closed.
    std::chrono::milliseconds idleTimeout{std::chrono::seconds(30)};
    // From sending a request until the answer's status and headers arrived (relay and lookups).
    std::chrono::milliseconds headTimeout{std::chrono::seconds(10)};
    // A relay answer: the exit list of a large network is a few hundred KiB.
    BodyLimits relayAnswer{4 << 20, std::chrono::seconds(30), std::nullopt, QStringLiteral("The relay's answer")};
    // A lookup answer: a few hundred bytes.
    BodyLimits lookupAnswer{64 << 10, std::chrono::seconds(10), std::nullopt,
                            QStringLiteral("The IP information lookup's answer")};
};

// How long the relay's verdict on the own network is reused.
inline constexpr std::chrono::minutes kEligibilityCacheLifetime{10};

// The client of the relay's HTTPS API, and the IP information lookups that
// classify a network.
class OrvexExitApi final : public ExitApi, public ExitApiLifecycle, public NetworkEligibilityCache
{
public:
    using TextProvider = std::function<QCoro::Task<QString>()>;

    // `baseUrl` has no trailing slash; request paths are appended as text.
    // The relay must present a certificate that chains to the bundle's
    // assets/ca.pem, and to nothing else.
    OrvexExitApi(QString baseUrl, const AssetBundle &assetBundle, TextProvider appVersionProvider,
                 TextProvider machineIdProvider, Clock &clock,
                 QString ipInfoBaseUrl = QString::fromLatin1(settings::kIpInfoBaseUrl),
                 ExitApiDurations durations = {});
    ~OrvexExitApi() override;

    QCoro::Task<QList<ExitNode>> listExits(QString consumerToken) override;
    QCoro::Task<DeviceRegistration> registerDevice(QString deviceName, QString inviteCode) override;
    QCoro::Task<CommunityStatus> communityStatus(QString consumerToken) override;
    QCoro::Task<CommunityStatus> acceptCommunityConsent(QString consentVersion, QString consumerToken,
                                                        QString contributorToken) override;
    QCoro::Task<NetworkEligibility> networkEligibility(QString consumerToken) override;
    QCoro::Task<NetworkEligibility> lookupNetwork() override;
    QCoro::Task<NetworkEligibility> lookupAddress(QString address) override;

    QCoro::Task<> close() override;
    void clearCachedEligibility() override;

private:
    using ClientPointer = std::shared_ptr<HttpClient>;

    QCoro::Task<Json> _getAuthenticated(QString path, QString consumerToken);
    QCoro::Task<Json> _post(QString path, Json body, std::optional<QString> consumerToken = std::nullopt);
    QCoro::Task<Json> _exchange(std::shared_ptr<HttpClient> client, HttpRequest request, bool acceptCreated);
    QCoro::Task<QList<std::pair<QByteArray, QByteArray>>> _headers(std::optional<QString> consumerToken,
                                                                   bool jsonBody);
    QCoro::Task<ClientPointer> _sharedRelayClient();
    QCoro::Task<ClientPointer> _createRelayClient();
    QCoro::Task<QString> _version();
    QCoro::Task<QString> _machine();

    QCoro::Task<NetworkEligibility> _lookup(QUrl address);
    QCoro::Task<NetworkEligibility> _reportNetworkEligibility(NetworkEligibility result, QString consumerToken);
    NetworkEligibility _cacheNetworkEligibility(NetworkEligibility result);
    QUrl _networkLookupUri();
    QUrl _addressLookupUri(const QString &address) const;

    QString m_baseUrl;
    const AssetBundle &m_assetBundle;
    TextProvider m_appVersionProvider;
    TextProvider m_machineIdProvider;
    Clock &m_clock;
    QString m_ipInfoBaseUrl;
    ExitApiDurations m_durations;

    SharedResult<QString> m_versionResult;
    SharedResult<QString> m_machineResult;
    SharedResult<ClientPointer> m_relayClientResult;

    std::optional<NetworkEligibility> m_cachedEligibility;
    std::optional<QDateTime> m_eligibilityCheckedAt;
    std::optional<QUrl> m_networkLookupUri;
};

} // namespace orvex
