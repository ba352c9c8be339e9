// Update offers: the one automatic check, the manual check, the stop that a
// required update forces, and the installation.
#include "controllers/app_controller.h"
#include "controllers/app_controller_detail.h"

#include "core/errors.h"

#include <QPointer>

namespace orvex {

using namespace controller_detail;

// Tracks the update offer and acts on it. An update counts as required when a 426 said so or when
// the stored offer is marked required, and a required update stops the proxy and sharing. The
// automatic check runs only while m_updateChecked is unset, and a manual check sets that flag too.
// Installation gives m_updates a callback that drops the refresh timer and stops both runtimes.
bool AppController::_updateIsRequired() const
{
    return m_updateRequired || (m_availableUpdate && m_availableUpdate->required);
}

QCoro::Task<> AppController::_checkForUpdateOnce()
{
    if (m_updateChecked || m_consumerToken.isEmpty() || m_relayOffline)
        co_return;
    // Set before the await, so refreshes that overlap do not start a second check.
    m_updateChecked = true;
    co_await _refreshUpdate();
}

QCoro::Task<> AppController::_refreshUpdate()
{
    // Started without waiting: stop quietly when the controller is gone.
    QPointer<AppController> self(this);
    try {
        std::optional<AppUpdate> offer = co_await m_updates.checkForUpdate(m_consumerToken);
        if (!self)
            co_return;
        m_availableUpdate = std::move(offer);
        // A required offer stops the proxy and sharing before the view is told.
        if (_updateIsRequired())
            co_await _stopForRequiredUpdate();
        announce();
    } catch (...) {
        // The automatic check is silent, but an offer it stored is shown.
        if (self)
            announce();
    }
}

QCoro::Task<> AppController::_stopForRequiredUpdate()
{
    if (connected())
        co_await _stopLocalProxy();
    m_exitAddress.clear();
    m_connectedAt.reset();
    if (sharing())
        co_await m_runtime.stopContributor();
    announce();
}

QCoro::Task<std::optional<AppUpdate>> AppController::checkForUpdateNow()
{
    if (m_consumerToken.isEmpty())
        throw StateError(QStringLiteral("OrvexProxy has not been set up on this device yet."));
    m_updateChecked = true;
    // Unlike the automatic check, failures here propagate to the caller, and the stored offer is
    // left unchanged.
    std::optional<AppUpdate> offer = co_await m_updates.checkForUpdate(m_consumerToken);
    m_availableUpdate = std::move(offer);
    if (_updateIsRequired())
        co_await _stopForRequiredUpdate();
    announce();
    // A copy: co_return would move from the member.
    co_return std::optional<AppUpdate>(m_availableUpdate);
}

QCoro::Task<> AppController::installAvailableUpdate()
{
    // Does nothing without an offer or while an install is running.
    if (!m_availableUpdate || m_installingUpdate)
        co_return;
    m_installingUpdate = true;
    m_updateProgress = 0.0;
    m_errorMessage.reset();
    announce();

    try {
        co_await m_updates.downloadAndInstall(
            [this] { return _prepareForInstall(); },
            [this](std::optional<double> progress) {
                // Each progress report replaces the shown value, and the report may be empty.
                m_updateProgress = progress;
                announce();
            },
            *m_availableUpdate);
    } catch (...) {
        setError(std::current_exception());
    }

    // Reached after success and after failure, because every failure is caught above.
    m_installingUpdate = false;
    m_updateProgress.reset();
    announce();
}

QCoro::Task<> AppController::_prepareForInstall()
{
    // Drops the refresh handle, then stops the local proxy and the contributor, in that order.
    m_refreshTimer.reset();
    co_await _stopLocalProxy();
    co_await m_runtime.stopContributor();
}

} // namespace orvex
