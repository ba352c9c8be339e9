/*
 * Copies every value the screen needs from the controller into one plain snapshot, so two
 * snapshots can be compared field by field with the defaulted equality.
 */
#include "screens/screen_facts.h"

namespace orvex {

ScreenFacts ScreenFacts::of(const AppController &controller)
{
    ScreenFacts facts;
    facts.initialized = controller.initialized();
    facts.needsTerms = controller.needsTerms();
    // Registration is derived, not read: any non-empty consumer token counts as registered, an
    // empty one as not.
    facts.registered = !controller.consumerToken().isEmpty();
    facts.relayOffline = controller.relayOffline();
    facts.relayReachable = controller.relayReachable();
    facts.refreshing = controller.refreshing();
    facts.busy = controller.busy();
    facts.activating = controller.activating();
    facts.deviceBlocked = controller.deviceBlocked();
    facts.updateRequired = controller.updateRequired();
    facts.installingUpdate = controller.installingUpdate();
    facts.connected = controller.connected();
    facts.sharing = controller.sharing();
    facts.desktopProxySwitched = controller.desktopProxySwitched();
    // Only the sharingActive flag is taken from the community status; the rest of that status
    // stays in the controller.
    facts.sharingActive = controller.communityStatus().sharingActive;
    facts.canShare = controller.canShare();
    facts.available = controller.available();
    facts.availableUpdate = controller.availableUpdate();
    facts.updateProgress = controller.updateProgress();
    facts.networkEligibility = controller.networkEligibility();
    facts.locations = controller.locations();
    facts.selectedLocationKey = controller.selectedLocationKey();
    facts.selectedLocation = controller.selectedLocation();
    facts.connectedLocation = controller.connectedLocation();
    facts.connectedAt = controller.connectedAt();
    facts.exitAddress = controller.exitAddress();
    facts.connectedNetwork = controller.connectedNetwork();
    facts.errorMessage = controller.errorMessage();
    // The values reflect the controller at the moment of this call; a later controller change
    // needs a new snapshot.
    return facts;
}

} // namespace orvex
