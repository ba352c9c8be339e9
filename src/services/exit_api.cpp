/*
 * Talks to the relay's HTTPS API and to an IP information service. Relay calls share one
 * HttpClient whose creation is held in m_relayClientResult and which trusts only the bundled CA.
 * Each request carries optional bearer and content-type headers, plus version and machine headers
 * whose texts come from the injected providers through their SharedResult slots. _exchange turns a
 * 200 answer, or 201 for POST, into a JSON object and any other status into a RelayApiException.
 * Lookups use a fresh proxy-less client and turn every failure into the failed-lookup value.
 * networkEligibility combines a lookup with a report to the relay and caches the outcome for
 * kEligibilityCacheLifetime by the injected clock.
 */
#include "services/exit_api.h"

#include "core/errors.h"

namespace orvex {

namespace {

// Sent as accept on every request; the body type adds the charset for POST bodies.
const QByteArray kJsonMediaType = QByteArrayLiteral("application/json");
const QByteArray kJsonBodyType = QByteArrayLiteral("application/json; charset=utf-8");
// The fields asked of the lookup service; both lookup URLs append this list, and
// NetworkEligibility::fromIpApi reads the answer.
const QString kLookupFields =
    QStringLiteral("status,message,query,mobile,proxy,hosting,isp,country,countryCode,city");

// The relay's own words when its answer carries them, else the status.
RelayApiException relayError(int status, const QByteArray &body)
{
    // Example: a 403 whose body is {"error":"Invalid token","code":"auth"} gives message "Invalid
    // token" and code "auth"; a body without an error text keeps "Relay returned 403".
    QString message = QStringLiteral("Relay returned %1").arg(status);
    QString code;
    try {
        const Json answer = json::parse(body);
        if (answer.is_object()) {
            const QString error = json::text(answer, "error");
            // An empty text would leave the user with a blank error.
            if (!error.isEmpty())
                message = error;
            code = json::text(answer, "code");
        }
    } catch (const std::exception &) {
        // An unreadable error body keeps what was taken so far.
    }
    return RelayApiException(status, message, code);
}

QString withoutTrailingSlash(QString url)
{
    while (url.endsWith(QLatin1Char('/')))
        url.chop(1);
    return url;
}

} // namespace

OrvexExitApi::OrvexExitApi(QString baseUrl, const AssetBundle &assetBundle, TextProvider appVersionProvider,
                           TextProvider machineIdProvider, Clock &clock, QString ipInfoBaseUrl,
                           ExitApiDurations durations)
    : m_baseUrl(std::move(baseUrl))
    , m_assetBundle(assetBundle)
    , m_appVersionProvider(std::move(appVersionProvider))
    , m_machineIdProvider(std::move(machineIdProvider))
    , m_clock(clock)
    , m_ipInfoBaseUrl(withoutTrailingSlash(std::move(ipInfoBaseUrl)))
    , m_durations(durations)
{
}

OrvexExitApi::~OrvexExitApi() = default;

// --- transport -------------------------------------------------------------

QCoro::Task<OrvexExitApi::ClientPointer> OrvexExitApi::_createRelayClient()
{
    // The roots come from the bundled CA asset; PEM that yields no certificate stops here.
    const QList<QSslCertificate> roots = HttpClient::certificatesFromPem(m_assetBundle.load(QString::fromLatin1(settings::kRelayCaAsset)));
    // Without a root every certificate would be refused anyway; say why instead.
    if (roots.isEmpty())
        throw FormatError(QStringLiteral("The relay certificate authority could not be read."));
    HttpClientOptions options;
    options.trustedRoots = roots;
    // With platform roots off, only the bundled CA can vouch for the relay.
    options.trustPlatformRoots = false;
    // Whatever the TLS backend makes of the list, the relay must be in the product CA's chain.
    options.requiredAnchors = roots;
    options.connectTimeout = m_durations.connectTimeout;
    options.idleTimeout = m_durations.idleTimeout;
    // NoProxy sends relay requests directly, ignoring any proxy configured for the application or
    // system.
    options.proxy = QNetworkProxy(QNetworkProxy::NoProxy);
    co_return std::make_shared<HttpClient>(std::move(options));
}

QCoro::Task<OrvexExitApi::ClientPointer> OrvexExitApi::_sharedRelayClient()
{
    // The slot holds the client's creation; close() takes it out, so the next call builds a new
    // client.
    return m_relayClientResult.get([this] { return _createRelayClient(); });
}

QCoro::Task<QString> OrvexExitApi::_version()
{
    return m_versionResult.get(m_appVersionProvider);
}

QCoro::Task<QString> OrvexExitApi::_machine()
{
    return m_machineResult.get(m_machineIdProvider);
}

QCoro::Task<QList<std::pair<QByteArray, QByteArray>>> OrvexExitApi::_headers(std::optional<QString> consumerToken,
                                                                             bool jsonBody)
{
    QList<std::pair<QByteArray, QByteArray>> headers;
    // A token is sent only when given, trimmed; registration goes out without authorization.
    if (consumerToken)
        headers.emplaceBack("authorization", "Bearer " + consumerToken->trimmed().toUtf8());
    if (jsonBody)
        headers.emplaceBack("content-type", kJsonBodyType);
    headers.emplaceBack("accept", kJsonMediaType);
    // An unreadable version resource gives no version: no header, as for the machine.
    const QString version = co_await _version();
    if (!version.isEmpty())
        headers.emplaceBack("X-OrvexProxy-Version", version.toUtf8());
    // The platform header is fixed text.
    headers.emplaceBack("X-OrvexProxy-Platform", "windows");
    const QString machine = co_await _machine();
    if (!machine.isEmpty())
        headers.emplaceBack("X-OrvexProxy-Machine", machine.toUtf8());
    co_return headers;
}

QCoro::Task<Json> OrvexExitApi::_getAuthenticated(QString path, QString consumerToken)
{
    ClientPointer client = co_await _sharedRelayClient();
    HttpRequest request;
    request.method = "GET";
    request.url = QUrl(m_baseUrl + path);
    request.headers = co_await _headers(std::move(consumerToken), false);
    co_return co_await _exchange(std::move(client), std::move(request), false);
}

QCoro::Task<Json> OrvexExitApi::_post(QString path, Json body, std::optional<QString> consumerToken)
{
    ClientPointer client = co_await _sharedRelayClient();
    HttpRequest request;
    request.method = "POST";
    request.url = QUrl(m_baseUrl + path);
    request.headers = co_await _headers(std::move(consumerToken), true);
    request.body = json::dump(body);
    co_return co_await _exchange(std::move(client), std::move(request), true);
}

// The client is held for the whole exchange: close() may empty the slot meanwhile.
QCoro::Task<Json> OrvexExitApi::_exchange(ClientPointer client, HttpRequest request, bool acceptCreated)
{
    // Set here so GET and POST relay calls use the same limits.
    request.headTimeout = m_durations.headTimeout;
    request.bodyLimits = m_durations.relayAnswer;
    const std::unique_ptr<HttpResponse> response = co_await client->send(std::move(request));
    const int status = response->status();
    const QByteArray body = co_await response->readAll();
    json::decodeUtf8(body);
    // Only 200, or 201 for POST, counts as success; any other status, even another 2xx, becomes a
    // RelayApiException built from the body.
    if (status == 200 || (acceptCreated && status == 201))
        co_return json::parseObject(body);
    throw relayError(status, body);
}

QCoro::Task<> OrvexExitApi::close()
{
    // Emptied at once, so that a request made from now on builds a new client.
    std::optional<QFuture<ClientPointer>> taken = m_relayClientResult.take();
    if (!taken)
        co_return;
    ClientPointer client;
    // If the client's creation failed there is nothing to close, and close() ends quietly.
    try {
        QFuture<ClientPointer> pending = *taken;
        client = co_await pending;
    } catch (...) {
        co_return;
    }
    if (client)
        client->close();
}

// --- endpoints -------------------------------------------------------------

QCoro::Task<QList<ExitNode>> OrvexExitApi::listExits(QString consumerToken)
{
    const Json answer = co_await _getAuthenticated(QStringLiteral("/v1/exits"), std::move(consumerToken));
    co_return ExitNode::listFromJson(answer);
}

QCoro::Task<DeviceRegistration> OrvexExitApi::registerDevice(QString deviceName, QString inviteCode)
{
    Json body = Json::object();
    // Invite code and device name are trimmed before sending.
    body["invite_code"] = json::toStd(inviteCode.trimmed());
    body["device_name"] = json::toStd(deviceName.trimmed());
    const Json answer = co_await _post(QStringLiteral("/v1/devices/register"), std::move(body));
    DeviceRegistration registration;
    registration.consumerToken = json::text(answer, "consumer_token");
    registration.contributorToken = json::text(answer, "contributor_token");
    // Both tokens must be non-empty; a partial answer is refused rather than returned.
    if (registration.consumerToken.isEmpty() || registration.contributorToken.isEmpty())
        throw FormatError(QStringLiteral("The relay returned an incomplete device."));
    co_return registration;
}

QCoro::Task<CommunityStatus> OrvexExitApi::communityStatus(QString consumerToken)
{
    const Json answer = co_await _getAuthenticated(QStringLiteral("/v1/community"), std::move(consumerToken));
    co_return CommunityStatus::fromJson(answer);
}

QCoro::Task<CommunityStatus> OrvexExitApi::acceptCommunityConsent(QString consentVersion, QString consumerToken,
                                                                  QString contributorToken)
{
    Json body = Json::object();
    body["contributor_token"] = json::toStd(contributorToken.trimmed());
    // The consent version goes as given, untrimmed, unlike the contributor token.
    body["consent_version"] = json::toStd(consentVersion);
    body["accepted"] = true;
    const Json answer =
        co_await _post(QStringLiteral("/v1/community/consent"), std::move(body), std::move(consumerToken));
    co_return CommunityStatus::fromJson(answer);
}

// --- network eligibility ---------------------------------------------------

QUrl OrvexExitApi::_networkLookupUri()
{
    if (!m_networkLookupUri)
        m_networkLookupUri = QUrl(m_ipInfoBaseUrl + QStringLiteral("/json/?fields=") + kLookupFields);
    return *m_networkLookupUri;
}

QUrl OrvexExitApi::_addressLookupUri(const QString &address) const
{
    // One path segment: every reserved character, IPv6 colons included, is encoded.
    const QString segment = QString::fromLatin1(QUrl::toPercentEncoding(address));
    // Example: "2001:db8::1" becomes the segment "2001%3Adb8%3A%3A1"; StrictMode makes a malformed
    // result an invalid URL instead of a repaired one.
    return QUrl(m_ipInfoBaseUrl + QStringLiteral("/json/") + segment + QStringLiteral("?fields=") + kLookupFields,
                QUrl::StrictMode);
}

QCoro::Task<NetworkEligibility> OrvexExitApi::_lookup(QUrl address)
{
    // A client of its own without any proxy, so the lookup sees the device's
    // own network and not the exit of a running connection.
    HttpClientOptions options;
    // Lookups trust the platform roots, unlike the relay client.
    options.trustPlatformRoots = true;
    options.connectTimeout = m_durations.connectTimeout;
    options.proxy = QNetworkProxy(QNetworkProxy::NoProxy);
    HttpClient client(std::move(options));

    // Only a 200 answer that yields a public IP replaces this value.
    NetworkEligibility result = NetworkEligibility::failedLookup();
    try {
        HttpRequest request;
        request.method = "GET";
        request.url = std::move(address);
        request.headers = {{"accept", kJsonMediaType}};
        request.headTimeout = m_durations.headTimeout;
        request.bodyLimits = m_durations.lookupAnswer;
        const std::unique_ptr<HttpResponse> response = co_await client.send(std::move(request));
        // Other statuses keep the failed-lookup value without reading the body.
        if (response->status() == 200) {
            const QByteArray body = co_await response->readAll();
            const NetworkEligibility looked = NetworkEligibility::fromIpApi(json::parseObject(body));
            if (!looked.publicIp.isEmpty())
                result = looked;
        }
    } catch (const std::exception &) {
        // Every problem is the failed-lookup value.
    }
    // Reached on every path, since the catch above takes every standard exception.
    client.close();
    co_return result;
}

QCoro::Task<NetworkEligibility> OrvexExitApi::lookupNetwork()
{
    return _lookup(_networkLookupUri());
}

QCoro::Task<NetworkEligibility> OrvexExitApi::lookupAddress(QString address)
{
    return _lookup(_addressLookupUri(address));
}

QCoro::Task<NetworkEligibility> OrvexExitApi::_reportNetworkEligibility(NetworkEligibility result,
                                                                        QString consumerToken)
{
    Json body = Json::object();
    body["public_ip"] = json::toStd(result.publicIp);
    body["isp"] = json::toStd(result.isp);
    body["connection_type"] = json::toStd(result.connectionType);
    body["eligible"] = result.eligible;
    const Json answer =
        co_await _post(QStringLiteral("/v1/network/report"), std::move(body), std::move(consumerToken));
    co_return NetworkEligibility::fromJson(answer);
}

NetworkEligibility OrvexExitApi::_cacheNetworkEligibility(NetworkEligibility result)
{
    m_cachedEligibility = result;
    // The check time comes from the injected clock, which networkEligibility compares against.
    m_eligibilityCheckedAt = m_clock.now();
    return result;
}

void OrvexExitApi::clearCachedEligibility()
{
    // The cache is used only while both are set, so both are cleared together.
    m_cachedEligibility.reset();
    m_eligibilityCheckedAt.reset();
}

QCoro::Task<NetworkEligibility> OrvexExitApi::networkEligibility(QString consumerToken)
{
    if (m_cachedEligibility && m_eligibilityCheckedAt) {
        // Example: checked at 12:00:00 and now 12:09:59 gives 599000 ms, under the 600000 ms
        // lifetime, so the cached value returns; at 12:10:00, or with the clock now before the
        // check, a new lookup runs.
        const qint64 elapsed = m_eligibilityCheckedAt->msecsTo(m_clock.now());
        // A clock set back must not keep an old verdict for longer than its lifetime.
        const qint64 lifetime = std::chrono::milliseconds(kEligibilityCacheLifetime).count();
        // A copy: QCoro's co_return moves from an lvalue, which would empty the cache.
        if (elapsed >= 0 && elapsed < lifetime)
            co_return NetworkEligibility(*m_cachedEligibility);
    }
    const NetworkEligibility looked = co_await lookupNetwork();
    // A failed lookup is cached as is and never reported to the relay, so it too is reused until
    // the lifetime runs out.
    if (looked.publicIp.isEmpty())
        co_return _cacheNetworkEligibility(looked);
    const NetworkEligibility verdict = co_await _reportNetworkEligibility(looked, std::move(consumerToken));
    // The relay's verdict is kept, but city, country and country code come from the lookup.
    co_return _cacheNetworkEligibility(verdict.withLocation(looked.city, looked.country, looked.countryCode));
}

} // namespace orvex
