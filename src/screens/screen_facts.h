#pragma once

#include "controllers/app_controller.h"
#include "models/exit_node.h"

#include <QDateTime>
#include <QList>
#include <QString>

#include <optional>

namespace orvex {

// What the window reads from the controller, taken in one go after every
// announcement. The view rules decide from this alone, so each rule can be
// checked with a hand-made snapshot.
struct ScreenFacts
{
    bool initialized = false;
    bool needsTerms = false;
    bool registered = false;   // a consumer token is held
    bool relayOffline = false;
    bool relayReachable = false;
    bool refreshing = false;
    bool busy = false;
    bool activating = false;
    bool deviceBlocked = false;
    bool updateRequired = false;
    bool installingUpdate = false;
    bool connected = false;   // the runtime's clientRunning
    bool sharing = false;     // the runtime's contributorRunning
    bool desktopProxySwitched = true;   // false: the user sets the proxy by hand
    bool sharingActive = false;
    bool canShare = false;
    bool available = false;
    std::optional<AppUpdate> availableUpdate;
    std::optional<double> updateProgress;
    std::optional<NetworkEligibility> networkEligibility;
    QList<ExitLocation> locations;
    QString selectedLocationKey;
    std::optional<ExitLocation> selectedLocation;
    std::optional<ExitLocation> connectedLocation;
    std::optional<QDateTime> connectedAt;
    QString exitAddress;
    std::optional<NetworkEligibility> connectedNetwork;
    std::optional<QString> errorMessage;

    static ScreenFacts of(const AppController &controller);
    friend bool operator==(const ScreenFacts &, const ScreenFacts &) = default;
};

} // namespace orvex
