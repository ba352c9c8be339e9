// State, derived values and the pieces every operation shares. The operations
// themselves live in app_controller_*.cpp, one file per concern.
#include "controllers/app_controller.h"

#include "core/errors.h"

#include <QMap>

#include <algorithm>

namespace orvex {

const QString AppController::kTermsVersion = QStringLiteral("community-free-v1");

QString locationKey(const QString &country, const QString &city)
{
    // The U+0000 separator keeps different pairs apart: ("US", "") gives "US\0" and ("U", "S")
    // gives "U\0S".
    return country + QChar(u'\0') + city;
}

AppController::AppController(AppControllerServices services, QObject *parent)
    : QObject(parent)
    , m_api(services.api)
    , m_credentials(services.credentials)
    , m_notifier(services.notifier)
    , m_preferenceStore(services.preferences)
    , m_runtime(services.runtime)
    , m_updates(services.updates)
    , m_clock(services.clock)
    , m_deviceName(std::move(services.deviceName))
    , m_networkSignatureSource(std::move(services.networkSignatureSource))
    , m_randomGenerator(services.randomSeed ? *services.randomSeed : std::random_device{}())
    , m_stepMarks(std::move(services.stepMarks))
{
    if (!m_networkSignatureSource)
        m_networkSignatureSource = [] { return _localNetworkSignature(); };
}

AppController::~AppController() = default;

void AppController::announce()
{
    emit changed();
}

bool AppController::connected() const
{
    return m_runtime.clientRunning();
}

bool AppController::sharing() const
{
    return m_runtime.contributorRunning();
}

bool AppController::desktopProxySwitched() const
{
    return m_runtime.switchesDesktopProxy();
}

bool AppController::supportsNativeTunnel() const
{
    return true;
}

bool AppController::canShare() const
{
    return !m_contributorToken.isEmpty() && supportsNativeTunnel();
}

bool AppController::available() const
{
    // All five conditions must hold: the relay is reachable, a network check has run and found the
    // network eligible, the local contributor is running, and the community status reports sharing
    // as active.
    return m_relayReachable && m_networkEligibility && m_networkEligibility->eligible && sharing()
        && m_communityStatus.sharingActive;
}

bool AppController::randomLocationSelected() const
{
    return m_selectedLocationKey == kRandomLocationKey;
}

QList<ExitLocation> AppController::locations() const
{
    QList<ExitLocation> result;
    QList<QString> seenKeys;
    // The first exit of each country and city pair decides that location's label, and later exits
    // of the same pair are skipped. Without a locationLabel, the label is countryName (or the
    // country code if that is empty) plus " — city" when there is a city; for example, "DE",
    // "Germany", "Berlin" gives "Germany — Berlin".
    for (const ExitNode &exit : m_exits) {
        const QString key = locationKey(exit.country, exit.city);
        if (seenKeys.contains(key))
            continue;
        seenKeys.append(key);
        const QString name = exit.countryName.isEmpty() ? exit.country : exit.countryName;
        QString label = exit.locationLabel;
        if (label.isEmpty())
            label = exit.city.isEmpty() ? name : name + QStringLiteral(" \u2014 ") + exit.city;
        result.append({exit.country, exit.city, label});
    }
    // QString's operator< compares UTF-16 code units: ordinal, no locale.
    std::stable_sort(result.begin(), result.end(),
                     [](const ExitLocation &a, const ExitLocation &b) { return a.label < b.label; });
    return result;
}

std::optional<ExitLocation> AppController::selectedLocation() const
{
    // With the random key selected, or with a location no longer offered, nothing matches and the
    // result is none.
    for (const ExitLocation &location : locations()) {
        if (locationKey(location.country, location.city) == m_selectedLocationKey)
            return location;
    }
    return std::nullopt;
}

std::optional<NetworkEligibility> AppController::connectedNetwork() const
{
    // The exit network is returned only if it belongs to the address seen now, so a result looked
    // up for an earlier exit address is not reported.
    if (connected() && !m_exitAddress.isEmpty() && m_exitNetwork && m_exitNetwork->publicIp == m_exitAddress)
        return m_exitNetwork;
    return std::nullopt;
}

void AppController::clearError()
{
    m_errorMessage.reset();
    announce();
}

QCoro::Task<> AppController::dispose()
{
    co_await m_disposal.get([this] { return _dispose(); });
}

QCoro::Task<> AppController::_dispose()
{
    // The timer, the runtime subscription and every changed() listener are cut before anything is
    // awaited, so nothing reacts while the runtime winds down.
    m_refreshTimer.reset();
    QObject::disconnect(m_runtimeSubscription);
    QObject::disconnect(this, &AppController::changed, nullptr, nullptr);
    std::exception_ptr failure;
    try {
        co_await m_runtime.dispose();
    } catch (...) {
        // The relay client is closed all the same.
        failure = std::current_exception();
    }
    // Only an API that implements ExitApiLifecycle is closed.
    if (auto *lifecycle = dynamic_cast<ExitApiLifecycle *>(&m_api))
        co_await lifecycle->close();
    if (failure)
        std::rethrow_exception(failure);
}

QString AppController::friendlyError(const std::exception_ptr &error)
{
    QString text = displayTextOf(error);
    for (const QString &prefix : {QStringLiteral("Exception: "), QStringLiteral("HttpException: "),
                                 QStringLiteral("Bad state: "), QStringLiteral("Unsupported operation: ")}) {
        // Only a whole word counts: "Exception: " inside "SocketException: " is
        // part of another prefix, which stays.
        qsizetype at = text.indexOf(prefix);
        // A match that follows a letter or digit is skipped and the search goes on. In
        // "SocketException: timed out", "Exception: " starts at index 6 after 't', so nothing is
        // removed. A match at index 0 is always removed.
        while (at > 0 && text.at(at - 1).isLetterOrNumber())
            at = text.indexOf(prefix, at + 1);
        if (at >= 0)
            text.remove(at, prefix.size());
    }
    return text;
}

void AppController::setError(const std::exception_ptr &error)
{
    // Nothing is announced here; _runBusy announces after storing the message.
    m_errorMessage = friendlyError(error);
}

QCoro::Task<> AppController::_stopLocalProxy()
{
    // Cleared first: the runtime's change events during the stop must not
    // look like a connection that dropped by itself (which would start a
    // recovery).
    m_exitAddress.clear();
    m_connectedAt.reset();
    co_await m_runtime.stopClient();
}

QCoro::Task<> AppController::_runBusy(std::function<QCoro::Task<>()> work)
{
    m_busy = true;
    m_errorMessage.reset();
    {
        const MarkedStep step(m_stepMarks, "busy view");
        announce();
    }
    try {
        co_await work();
    } catch (...) {
        setError(std::current_exception());
    }
    m_busy = false;
    const MarkedStep step(m_stepMarks, "view update");
    announce();
}

} // namespace orvex
