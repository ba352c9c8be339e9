/*
 * Implements the window's decision rules as free functions that read a ScreenFacts snapshot, or a
 * few plain values, and return a view, label, tone, flag or list. None of them holds state or
 * changes anything, so the models can call them on every property read. The order of the checks
 * inside each function sets which fact takes precedence, above all in selectBody and mainButton.
 * Besides the facts, only the local listener addresses from the build settings are read.
 */
#include "screens/view_rules.h"

#include "core/build_settings.h"

#include <QStringList>

namespace orvex::rules {

namespace {

// Only a known, ineligible result blocks. With no eligibility record yet, the network counts as
// not blocked.
bool networkBlocked(const ScreenFacts &facts)
{
    return facts.networkEligibility && !facts.networkEligibility->eligible;
}

// Not simply the negation of networkBlocked: with no record, both return false, so an unchecked
// network neither blocks a view nor enables sharing.
bool networkEligible(const ScreenFacts &facts)
{
    return facts.networkEligibility && facts.networkEligibility->eligible;
}

// Pads to at least two characters: 5 gives "05", while 123 stays "123", so hours can grow past two
// digits.
QString twoDigits(qint64 value)
{
    return QString::number(value).rightJustified(2, QLatin1Char('0'));
}

} // namespace

// The checks run in precedence order. Initialization comes first, then terms, which come even
// before registration. A registered device with the relay offline and a blocked network shows
// RelayOffline, because the relay check comes earlier. An unregistered device shows BlockedNetwork
// only on a known ineligible network, and Activation otherwise.
BodyView selectBody(const ScreenFacts &facts)
{
    if (!facts.initialized)
        return BodyView::Checking;
    if (facts.needsTerms)
        return BodyView::Terms;
    if (facts.registered) {
        if (facts.relayOffline)
            return BodyView::RelayOffline;
        // An update is required either when the controller says so or when the offered update is
        // marked required.
        if (facts.updateRequired || (facts.availableUpdate && facts.availableUpdate->required))
            return BodyView::UpdateRequired;
        if (networkBlocked(facts))
            return BodyView::BlockedNetwork;
        return BodyView::Ready;
    }
    if (networkBlocked(facts))
        return BodyView::BlockedNetwork;
    return BodyView::Activation;
}

// Offline is checked before available, so a device that is both shows Offline.
RelayPill relayPill(const ScreenFacts &facts)
{
    if (!facts.initialized)
        return RelayPill::Checking;
    if (facts.relayOffline)
        return RelayPill::Offline;
    if (facts.available)
        return RelayPill::Available;
    return RelayPill::Ready;
}

QString relayPillLabel(RelayPill pill)
{
    switch (pill) {
    case RelayPill::Checking:
        return QStringLiteral("Checking");
    case RelayPill::Offline:
        return QStringLiteral("Offline");
    case RelayPill::Available:
        return QStringLiteral("Available");
    case RelayPill::Ready:
        // Ready breaks out to the return after the switch, so every path returns, and a value
        // outside the enum also reads "Ready".
        break;
    }
    return QStringLiteral("Ready");
}

QString formatElapsed(const std::optional<QDateTime> &since, const QDateTime &now)
{
    if (!since)
        return QStringLiteral("00:00:00");
    // The span is scaled to microseconds before splitting. For example, 3,725,000 ms gives hours
    // 1, minutes 62 % 60 = 2 and seconds 3725 % 60 = 5, which is "01:02:05".
    const qint64 micros = since->msecsTo(now) * 1000;
    const qint64 hours = micros / 3'600'000'000LL;
    // Adding 60 before the second modulo keeps minutes and seconds in 0–59 when `now` is earlier
    // than `since`. For example, −5 s gives seconds 55.
    const qint64 minutes = ((micros / 60'000'000LL) % 60 + 60) % 60;
    const qint64 seconds = ((micros / 1'000'000LL) % 60 + 60) % 60;
    return twoDigits(hours) + QLatin1Char(':') + twoDigits(minutes) + QLatin1Char(':') + twoDigits(seconds);
}

// Start needs sharing off and stop needs it on, so at most one of them appears. The four fixed
// entries always follow in the same order, so the list has four or five entries.
QList<MenuAction> menuEntries(const ScreenFacts &facts)
{
    QList<MenuAction> entries;
    if (!facts.sharing && facts.canShare && facts.relayReachable && networkEligible(facts))
        entries.append(MenuAction::StartSharing);
    if (facts.sharing && !facts.connected)
        entries.append(MenuAction::StopSharing);
    entries.append({MenuAction::Terms, MenuAction::Privacy, MenuAction::Disclaimer, MenuAction::About});
    return entries;
}

QString menuEntryLabel(MenuAction action)
{
    switch (action) {
    case MenuAction::StartSharing:
        return QStringLiteral("Start sharing");
    case MenuAction::StopSharing:
        return QStringLiteral("Stop sharing");
    case MenuAction::Terms:
        return QStringLiteral("Terms of Use");
    case MenuAction::Privacy:
        return QStringLiteral("Privacy Policy");
    case MenuAction::Disclaimer:
        return QStringLiteral("Disclaimer");
    case MenuAction::About:
        break;
    }
    // About falls through to this return for the same reason as Ready in relayPillLabel.
    return QStringLiteral("About OrvexProxy");
}

StateTone relayPillTone(RelayPill pill)
{
    return pill == RelayPill::Offline ? StateTone::Warning : StateTone::Plain;
}

StateTone connectionPillTone(bool connected)
{
    return connected ? StateTone::Success : StateTone::Neutral;
}

bool errorLineShown(const ScreenFacts &facts)
{
    // A message that is present but empty still shows the line, unlike activationErrorShown.
    return facts.errorMessage.has_value();
}

QString relayPillAccessibleName(RelayPill pill)
{
    return QStringLiteral("Relay status: ") + relayPillLabel(pill);
}

QString elapsedAccessibleName(const QString &elapsed)
{
    return QStringLiteral("Connected for ") + elapsed;
}

QString versionAccessibleName(const QString &version)
{
    return QStringLiteral("Version ") + version;
}

QString connectionPillLabel(bool connected, bool desktopProxySwitched)
{
    if (!connected)
        return QStringLiteral("Not connected");
    return desktopProxySwitched ? QStringLiteral("Connected") : QStringLiteral("Proxy ready");
}

// While connected, the location actually connected is preferred, then the one selected, then a
// generic word. The busy state matters only while not connected.
QString connectionHeadline(const ScreenFacts &facts)
{
    if (facts.connected) {
        if (facts.connectedLocation)
            return facts.connectedLocation->label;
        if (facts.selectedLocation)
            return facts.selectedLocation->label;
        return QStringLiteral("Connected");
    }
    if (facts.busy)
        return QStringLiteral("Connecting…");
    return QStringLiteral("Ready to connect");
}

// A connected button is always enabled, even while busy, so a disconnect stays possible. A connect
// needs a reachable relay, an eligible network, sharing allowed, at least one location and no
// refresh or operation running.
MainButton mainButton(const ScreenFacts &facts)
{
    MainButton button;
    if (facts.busy)
        button.label = facts.connected ? QStringLiteral("Disconnecting…") : QStringLiteral("Connecting…");
    else
        button.label = facts.connected ? QStringLiteral("Disconnect") : QStringLiteral("Connect");
    button.tone = facts.connected ? ButtonTone::Slate : ButtonTone::Brand;
    button.enabled = facts.connected
        || (facts.relayReachable && networkEligible(facts) && facts.canShare && !facts.locations.isEmpty()
            && !facts.refreshing && !facts.busy);
    return button;
}

// With no locations the list is empty, with no Random entry either. Otherwise Random comes first,
// then one entry per location, keyed by country and city.
QList<LocationEntry> locationEntries(const ScreenFacts &facts)
{
    QList<LocationEntry> entries;
    if (facts.locations.isEmpty())
        return entries;
    entries.append({QStringLiteral("Random"), kRandomLocationKey});
    for (const ExitLocation &location : facts.locations)
        entries.append({location.label, locationKey(location.country, location.city)});
    return entries;
}

QString locationChooserValue(const ScreenFacts &facts)
{
    // With no locations the chooser shows no value, even if a key is still selected.
    return facts.locations.isEmpty() ? QString() : facts.selectedLocationKey;
}

QString locationChooserText(const ScreenFacts &facts)
{
    const QString value = locationChooserValue(facts);
    // Looks the value up in freshly built entries. An empty value matches nothing, and so does a
    // key no longer listed; either way the text is empty.
    for (const LocationEntry &entry : locationEntries(facts)) {
        if (!value.isEmpty() && entry.value == value)
            return entry.label;
    }
    return {};
}

// Includes both the selected key and the location count, so a new list size or a new selection
// gives a new identifier. For example, 3 locations give "location-<key>-3".
QString locationChooserId(const ScreenFacts &facts)
{
    return QStringLiteral("location-") + facts.selectedLocationKey + QLatin1Char('-')
        + QString::number(facts.locations.size());
}

// While connected with an exit address, the connected network's record is shown. If there is none,
// a bare eligible record carrying only that address is built. Otherwise the local eligibility
// record is shown. A record with no public IP counts as still checking.
std::optional<NetworkEligibility> shownNetwork(const ScreenFacts &facts)
{
    const QString exitAddress = facts.connected ? facts.exitAddress : QString();
    std::optional<NetworkEligibility> record;
    if (!exitAddress.isEmpty()) {
        record = facts.connectedNetwork;
        if (!record) {
            NetworkEligibility bare;
            bare.eligible = true;
            bare.publicIp = exitAddress;
            record = bare;
        }
    } else {
        record = facts.networkEligibility;
    }
    if (!record || record->publicIp.isEmpty())
        return std::nullopt;
    return record;
}

// The IP line always comes first. City and country are joined only when present, for example
// "Lyon, France" or just "France". The ISP line is left out when its value is empty.
QList<DetailLine> networkDetails(const NetworkEligibility &network)
{
    QList<DetailLine> lines{{QStringLiteral("Your IP"), network.publicIp}};
    QStringList place;
    for (const QString &part : {network.city, network.country}) {
        if (!part.isEmpty())
            place.append(part);
    }
    if (!place.isEmpty())
        lines.append({QStringLiteral("Location"), place.join(QStringLiteral(", "))});
    if (!network.isp.isEmpty())
        lines.append({QStringLiteral("ISP"), network.isp});
    return lines;
}

QString flagAccessibleName(const QString &countryName)
{
    return countryName.isEmpty() ? QString() : QStringLiteral("Flag of ") + countryName;
}

ProxyByHandNotice proxyByHandNotice(const ScreenFacts &facts)
{
    // A default notice has shown false and empty texts, so nothing appears when the desktop proxy
    // is switched automatically.
    if (facts.desktopProxySwitched)
        return {};
    return {true, QStringLiteral("Set the proxy by hand"),
            QStringLiteral("OrvexProxy can’t switch this desktop’s proxy setting. While connected, point your "
                           "browser or system proxy at:"),
            {{QStringLiteral("HTTP and HTTPS proxy"), settings::localHttpListener()},
             {QStringLiteral("SOCKS5 proxy"), settings::localSocksListener()}}};
}

QString acceptButtonLabel(bool submitting)
{
    return submitting ? QStringLiteral("Starting…") : QStringLiteral("Accept and continue");
}

QString activateButtonLabel(bool activating)
{
    return activating ? QStringLiteral("Activating…") : QStringLiteral("Try again");
}

QString blockedCheckButtonLabel(bool activating)
{
    return activating ? QStringLiteral("Checking…") : QStringLiteral("Check again");
}

ActivationCopy activationCopy(bool blocked)
{
    if (blocked) {
        return {QStringLiteral("block"), QStringLiteral("This device is blocked"),
                QStringLiteral("OrvexProxy has blocked this device, so it cannot be used or share its connection. "
                               "Contact OrvexProxy support if you think this is a mistake.")};
    }
    return {QStringLiteral("key"), QStringLiteral("Activate this device"),
            QStringLiteral("OrvexProxy could not activate this device automatically. Try again, or enter an invite "
                           "code if you were given one.")};
}

bool activationErrorShown(const ScreenFacts &facts)
{
    // Hidden for a blocked device, whose notice carries its own text. Hidden too when there is no
    // message or an empty one.
    return !facts.deviceBlocked && !facts.errorMessage.value_or(QString()).isEmpty();
}

QString blockedNetworkButtonLabel(bool refreshing)
{
    return refreshing ? QStringLiteral("Checking…") : QStringLiteral("Check again");
}

QString relayRetryStatus(bool retrying, int secondsLeft)
{
    if (retrying)
        return QStringLiteral("Trying again…");
    // Built from the remaining count as given. For example, 5 gives "Trying again in 5 seconds".
    return QStringLiteral("Trying again in ") + QString::number(secondsLeft) + QStringLiteral(" seconds");
}

QString relayTechnicalDetails(const std::optional<QString> &errorMessage)
{
    // A generic timeout text stands in when the controller holds no message.
    return errorMessage ? *errorMessage : QStringLiteral("The secure relay connection timed out.");
}

UpdateButton updateRequiredButton(const ScreenFacts &facts)
{
    // A running installation takes precedence and disables the button. Without a known update the
    // button offers a check; with one, it offers to install.
    if (facts.installingUpdate)
        return {QStringLiteral("Downloading…"), false, UpdateAction::None};
    if (!facts.availableUpdate)
        return {QStringLiteral("Check for updates"), true, UpdateAction::Check};
    return {QStringLiteral("Download and install"), true, UpdateAction::Install};
}

QString updateDialogTitle(const AppUpdate &update)
{
    return QStringLiteral("OrvexProxy ") + update.version + QStringLiteral(" is available");
}

QString updateDialogContent(const AppUpdate &update)
{
    // Empty release notes fall back to a generic sentence, so the dialog never shows blank
    // content.
    return update.releaseNotes.isEmpty() ? QStringLiteral("A newer version is ready to install.")
                                         : update.releaseNotes;
}

} // namespace orvex::rules
