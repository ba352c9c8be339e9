// Terms, device activation, the installer's consent, and community sharing.
#include "controllers/app_controller.h"
#include "controllers/app_controller_detail.h"

#include "core/errors.h"
#include "platform/environment.h"

#include <QTimer>

namespace orvex {

using namespace controller_detail;

// Takes a device from first launch to a usable state: accepting the terms, registering with the
// relay (optionally with an invite code), applying the installer's community consent, and starting
// or stopping community sharing. acceptTerms leads into _startWithDevice when a token is stored
// and into _activate otherwise. _activate looks up the network first and will not register from a
// refused network that has a public IP. _forgetDevice undoes a registration and schedules a new
// _activate. m_activating and m_busy make a second call return at once while one is running.
QCoro::Task<> AppController::acceptTerms()
{
    if (!m_needsTerms)
        co_return;
    // The terms are written before the flag clears, so a failed write throws out of acceptTerms
    // and leaves m_needsTerms set.
    co_await m_credentials.acceptTerms(kTermsVersion);
    m_needsTerms = false;
    announce();
    if (!m_consumerToken.isEmpty())
        co_await _startWithDevice();
    else
        co_await _activate(QString());
}

QCoro::Task<> AppController::activateWithInvite(QString inviteCode)
{
    co_await _activate(std::move(inviteCode));
}

// Failures do not escape. A relay answer's own message is shown as is, and other failures get
// _activationFailure's sentence. Only a failure inside the later _startWithDevice goes through
// setError.
QCoro::Task<> AppController::_activate(QString inviteCode)
{
    if (m_activating)
        co_return;
    m_activating = true;
    m_errorMessage.reset();
    // Cleared up front; it is set again only when this attempt is refused with device_banned.
    m_deviceBlocked = false;
    announce();

    std::exception_ptr failure;
    try {
        const NetworkEligibility network = co_await m_api.lookupNetwork();
        // An ineligible record with an empty public IP is treated as a failed lookup, not a
        // refusal, and registration goes ahead.
        if (!network.eligible && !network.publicIp.isEmpty()) {
            // A classified hosting or proxy network: no registration from here.
            m_networkEligibility = network;
            m_activating = false;
            announce();
            co_return;
        }
        // Eligible, or the lookup failed: the relay decides.
        m_networkEligibility.reset();
        // Without a stored device name, the host name is used.
        const QString name = m_deviceName ? *m_deviceName : platform::localHostName();
        const DeviceRegistration registration = co_await m_api.registerDevice(name, inviteCode.trimmed());
        // The tokens are stored before the members take them; if storing fails, both members keep
        // their old values and the failure is reported.
        co_await m_credentials.writeTokens(registration.consumerToken, registration.contributorToken);
        m_consumerToken = registration.consumerToken;
        m_contributorToken = registration.contributorToken;
    } catch (...) {
        failure = std::current_exception();
    }

    if (failure) {
        const std::optional<RelayAnswer> relay = relayAnswerOf(failure);
        m_deviceBlocked = relay && relay->code == QStringLiteral("device_banned");
        m_errorMessage = relay ? relay->message : _activationFailure(failure);
        m_activating = false;
        announce();
        co_return;
    }

    // Cleared before _startWithDevice, so the activation view ends while the refresh and restore
    // still run.
    m_activating = false;
    announce();

    try {
        co_await _startWithDevice();
    } catch (...) {
        setError(std::current_exception());
        announce();
    }
}

// Turns a failure that is not a relay answer into a sentence. TLS errors and timeouts get fixed
// details, and a socket error gets its OS text, falling back to its message. Anything else, or an
// empty detail, gives the plain sentence without parentheses.
QString AppController::_activationFailure(const std::exception_ptr &error)
{
    QString detail;
    try {
        std::rethrow_exception(error);
    } catch (const TlsError &) {
        detail = QStringLiteral("the secure connection was rejected; a firewall or antivirus may be inspecting HTTPS traffic");
    } catch (const TimeoutError &) {
        detail = QStringLiteral("the relay did not answer in time");
    } catch (const SocketError &socket) {
        detail = socket.osMessage().trimmed();
        if (detail.isEmpty())
            detail = socket.message().trimmed();
    } catch (...) {
    }
    if (detail.isEmpty())
        return QStringLiteral(
            "OrvexProxy could not reach the relay to activate this device. Check your connection and try again.");
    return QStringLiteral("OrvexProxy could not reach the relay to activate this device (") + detail
        + QStringLiteral("). Check your connection or firewall and try again.");
}

// Accepts consent only when the installer recorded exactly the version the relay requires, a
// contributor token exists, and consent is not yet accepted. An installer version that differs
// from requiredConsentVersion does nothing.
QCoro::Task<> AppController::_acceptProvisionedConsent()
{
    const QString version = co_await m_credentials.readProvisionedConsentVersion();
    if (version.isEmpty() || version != m_communityStatus.requiredConsentVersion || m_contributorToken.isEmpty()
        || m_communityStatus.consentAccepted)
        co_return;
    CommunityStatus status = co_await m_api.acceptCommunityConsent(version, m_consumerToken, m_contributorToken);
    m_communityStatus = std::move(status);
    announce();
}

// A failed fetch keeps the old status but marks sharing off, so a stale active claim does not
// survive.
QCoro::Task<> AppController::refreshCommunityStatus()
{
    if (m_consumerToken.isEmpty())
        co_return;
    bool fetched = false;
    CommunityStatus status;
    try {
        status = co_await m_api.communityStatus(m_consumerToken);
        fetched = true;
    } catch (...) {
    }
    m_communityStatus = fetched ? status : m_communityStatus.withSharingActive(false);
    announce();
}

// Needs canShare, a usable network and recorded consent. After the contributor starts, a closed
// gate stops it again, and sharing() must report true before sharing is marked active and
// remembered.
QCoro::Task<> AppController::startSharing()
{
    if (!canShare() || m_busy)
        co_return;
    co_await _runBusy([this]() -> QCoro::Task<> {
        _requireUsableNetwork();
        if (!m_communityStatus.consentAccepted)
            throw StateError(QStringLiteral(
                "Community sharing consent was not recorded by the installer. Reinstall OrvexProxy to continue."));
        co_await m_runtime.startContributor(m_contributorToken);
        // The agent may take seconds to come up; a gate that closed meanwhile stops it again.
        if (const std::exception_ptr closedGate = _closedGate()) {
            co_await m_runtime.stopContributor();
            std::rethrow_exception(closedGate);
        }
        if (!sharing())
            throw StateError(QStringLiteral("The relay could not activate Community sharing."));
        m_communityStatus = m_communityStatus.withSharingActive(true);
        // Cleared so a later restore may start sharing again.
        m_sharingStoppedByUser = false;
        co_await _rememberState();
    });
}

QCoro::Task<> AppController::stopSharing()
{
    if (m_busy)
        co_return;
    // Set first: even a failed stop means the user does not want sharing back.
    m_sharingStoppedByUser = true;
    co_await _runBusy([this]() -> QCoro::Task<> {
        // Connecting requires active sharing, so the proxy is stopped first and resumeConnection
        // is stored as false.
        if (connected()) {
            co_await _stopLocalProxy();
        }
        co_await m_runtime.stopContributor();
        m_communityStatus = m_communityStatus.withSharingActive(false);
        co_await _rememberState(false);
    });
}

// Called on a 401. Stops the proxy and the contributor, clears the stored tokens, resets the
// relay-derived state, shows the not-authorized sentence, and schedules one re-activation.
QCoro::Task<> AppController::_forgetDevice()
{
    // Emptied first: a connect or a sharing start that resumes during the
    // waits below must find the device already forgotten.
    m_consumerToken.clear();
    m_contributorToken.clear();
    if (connected())
        co_await _stopLocalProxy();
    co_await m_runtime.stopContributor();
    co_await m_credentials.clearTokens();
    // One that was past its last check may have finished meanwhile.
    if (connected())
        co_await _stopLocalProxy();
    if (sharing())
        co_await m_runtime.stopContributor();

    m_exits.clear();
    m_networkEligibility.reset();
    m_communityStatus = CommunityStatus::empty();
    m_exitAddress.clear();
    m_connectedAt.reset();
    m_errorMessage = kDeviceNotAuthorizedSentence;

    // The flag keeps a further 401 from queueing another re-activation.
    if (!m_reactivationScheduled) {
        m_reactivationScheduled = true;
        // After the refresh that got the 401 has finished; the context object
        // drops the call if the controller is gone by then.
        QTimer::singleShot(0, this, [this] { _activate(QString()); });
    }
}

} // namespace orvex
