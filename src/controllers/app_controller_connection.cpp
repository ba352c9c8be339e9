// Connecting, disconnecting, switching location, and remembering the outcome.
#include "controllers/app_controller.h"
#include "controllers/app_controller_detail.h"

#include "core/errors.h"

#include <QPointer>

namespace orvex {

using namespace controller_detail;

// Turns the proxy connection on and off and moves it to another location, keeping the stored
// preferences in step. A connect checks the network with _requireUsableNetwork and picks an exit,
// a random offered one when random is chosen. It then starts the runtime client, proves an exit
// address and activates the client, re-reading _closedGate after each await because a 401, a
// required update or a refusal can arrive while it waits. Only a proven connection records its
// exit address, time and location; any other outcome stops the client and throws. Both public
// entry points return at once while m_busy is set.
QCoro::Task<> AppController::toggleConnection()
{
    if (m_busy)
        co_return;
    const MarkedStep step(m_stepMarks, connected() ? "disconnect" : "connect");
    co_await _runBusy([this]() -> QCoro::Task<> {
        // Re-read inside the busy run. A disconnect stores resumeConnection as false, so a later
        // restore does not bring the connection back.
        if (connected()) {
            co_await _stopLocalProxy();
            co_await _rememberState(false);
            co_return;
        }
        // Checked before a location is chosen. With no eligibility verdict yet, the user gets the
        // home-network sentence rather than a failed connect.
        _requireUsableNetwork();
        co_await _connectChosenLocation();
    });
}

// Needs community sharing to be available and a location to connect to. resumeConnection is stored
// as true only after the verified connect returns, so a failed connect leaves the stored
// preference as it was.
QCoro::Task<> AppController::_connectChosenLocation()
{
    if (!available())
        throw StateError(kSharingRequiredSentence);
    const std::optional<ExitLocation> location = _locationToConnect();
    if (!location)
        throw StateError(kNoLocationSentence);
    co_await _connectVerified(*location);
    const MarkedStep step(m_stepMarks, "preference write");
    co_await _rememberState(true);
}

// Gives the first reason a connect or sharing start must be abandoned, checked in this order:
// forgotten device, required update, refusing verdict. A null pointer means the gate is open;
// callers rethrow whatever it returns.
std::exception_ptr AppController::_closedGate() const
{
    // A 401 answered meanwhile has forgotten the device.
    if (m_consumerToken.isEmpty())
        return std::make_exception_ptr(StateError(kDeviceNotAuthorizedSentence));
    if (_updateIsRequired())
        return std::make_exception_ptr(StateError(kUpdateRequiredSentence));
    // A refresh that merely failed forgets the verdict; only a refusal closes.
    if (m_networkEligibility && !m_networkEligibility->eligible)
        return std::make_exception_ptr(StateError(refusalOf(*m_networkEligibility)));
    return nullptr;
}

// Stricter than _closedGate: a missing verdict also blocks here, so a connect or sharing start
// needs a positive eligibility record before it begins.
void AppController::_requireUsableNetwork() const
{
    if (_updateIsRequired())
        throw StateError(kUpdateRequiredSentence);
    if (!m_networkEligibility)
        throw StateError(kHomeNetworkRequiredSentence);
    if (!m_networkEligibility->eligible)
        throw StateError(refusalOf(*m_networkEligibility));
}

// Stores the new key even when not connected, so the choice survives a restart. Only a connection
// that was up before the write is stopped and reconnected to the new location.
QCoro::Task<> AppController::selectLocation(QString key)
{
    if (m_busy || key == m_selectedLocationKey)
        co_return;
    // Captured before the await, because the reconnect below depends on the state from before the
    // write.
    const bool wasConnected = connected();
    m_selectedLocationKey = key;
    announce();
    co_await _rememberState();
    // Another operation may have taken over the connection during the write.
    if (!wasConnected || m_busy)
        co_return;

    // The old exit address and time stop applying once the client stops, so they are cleared
    // before the view is told.
    m_busy = true;
    m_errorMessage.reset();
    m_exitAddress.clear();
    m_connectedAt.reset();
    announce();

    std::exception_ptr failure;
    try {
        // The old client stops before the new one starts. If this stop throws, the catch records
        // the failure and no connect is tried.
        co_await m_runtime.stopClient();
        announce();
        co_await _connectChosenLocation();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        setError(failure);
        // Quitting is not the user giving up the connection.
        if (m_disposal.isEmpty())
            co_await _rememberState(false);
    }

    // Reached on every path, because every exception is caught above.
    m_busy = false;
    announce();
}

// With random selected, draws uniformly over the offered list: three offered locations give an
// index from 0 to 2 inclusive. An empty list yields nullopt, which _connectChosenLocation turns
// into the no-location error.
std::optional<ExitLocation> AppController::_locationToConnect()
{
    if (!randomLocationSelected())
        return selectedLocation();
    const QList<ExitLocation> offered = locations();
    if (offered.isEmpty())
        return std::nullopt;
    std::uniform_int_distribution<qsizetype> pick(0, offered.size() - 1);
    return offered.at(pick(m_randomGenerator));
}

QCoro::Task<> AppController::_connectVerified(ExitLocation location)
{
    co_await m_runtime.startClient(location.city, location.country, m_consumerToken);

    // After every wait: a required update, a 401 or a refused network that
    // arrived meanwhile ends the connect.
    std::exception_ptr closedGate = _closedGate();
    QString address;
    bool verified = false;
    try {
        // A gate already closed after the start skips the exit check, and the gate is read again
        // before activation.
        if (!closedGate) {
            const MarkedStep step(m_stepMarks, "exit check");
            address = co_await _detectExitAddressWithRetry();
        }
        closedGate = _closedGate();
        if (!closedGate)
            co_await m_runtime.activateClient();
        closedGate = _closedGate();
        // True only when every step finished and no gate closed after activation.
        verified = !closedGate;
    } catch (...) {
        // An exception from the exit check or activation is not rethrown as itself: a closed gate
        // wins, and otherwise the location sentence below replaces it.
        closedGate = _closedGate();
    }
    if (!verified) {
        // Never leave the per-user proxy on a connection we could not prove;
        // the user hears about the location (or the gate), not about the clean-up.
        try {
            co_await m_runtime.stopClient();
        } catch (...) {
        }
        if (closedGate)
            std::rethrow_exception(closedGate);
        throw StateError(QStringLiteral("Could not reach the internet through ") + location.label
                         + QStringLiteral(". Please try another location."));
    }

    // Set only after the proof, so these fields never describe an unverified exit.
    m_exitAddress = address;
    m_connectedAt = m_clock.now();
    m_connectedLocation = location;
    {
        const MarkedStep step(m_stepMarks, "connected view");
        announce();
    }

    {
        // Started without waiting; only its start costs the connect anything.
        const MarkedStep step(m_stepMarks, "exit network lookup");
        _lookupExitNetwork(m_exitAddress);
    }
    // The notification is not awaited, and runDetached drops its failure, so it cannot undo a
    // finished connect.
    runDetached(m_notifier.connected(location.country, location.label));
}

// Tries twice. A first failure is swallowed and followed by a wait of kExitCheckRetryDelay, and a
// second failure propagates to _connectVerified.
QCoro::Task<QString> AppController::_detectExitAddressWithRetry()
{
    try {
        QString first = co_await m_runtime.detectExitAddress();
        co_return first;
    } catch (...) {
    }
    co_await m_clock.sleep(kExitCheckRetryDelay);
    QString second = co_await m_runtime.detectExitAddress();
    co_return second;
}

// Failures of the lookup are ignored. The QPointer stops the write when the controller was
// destroyed during the lookup.
QCoro::Task<> AppController::_lookupExitNetwork(QString address)
{
    QPointer<AppController> self(this);
    NetworkEligibility record;
    try {
        record = co_await m_api.lookupAddress(address);
    } catch (...) {
        co_return;
    }
    if (!self)
        co_return;
    // The record is kept only when it names the address that was asked about.
    if (record.publicIp == address) {
        m_exitNetwork = record;
        announce();
    }
}

// An empty argument keeps the stored resume flag. m_preferences changes before the write, so a
// failed write still changes the in-memory value and only shows the save error.
QCoro::Task<> AppController::_rememberState(std::optional<bool> connectionEnabled)
{
    const bool resume = connectionEnabled.value_or(m_preferences.resumeConnection);
    m_preferences = AppPreferences{m_selectedLocationKey, resume};
    bool saved = true;
    try {
        co_await m_preferenceStore.write(m_preferences);
    } catch (...) {
        saved = false;
    }
    if (!saved) {
        m_errorMessage = QStringLiteral("OrvexProxy could not save your previous configuration.");
        announce();
    }
}

} // namespace orvex
