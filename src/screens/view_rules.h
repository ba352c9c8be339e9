#pragma once

#include "screens/screen_facts.h"

#include <QDateTime>
#include <QList>
#include <QString>

#include <optional>

// Everything the window decides: which view shows, each text, colour that
// tells a state, enabled state and visibility. Layout only binds to these.
namespace orvex::rules {

enum class BodyView { Checking, Terms, RelayOffline, UpdateRequired, BlockedNetwork, Ready, Activation };
BodyView selectBody(const ScreenFacts &facts);

enum class RelayPill { Checking, Offline, Available, Ready };
RelayPill relayPill(const ScreenFacts &facts);
QString relayPillLabel(RelayPill pill);
// What a screen reader says for the pill: the label alone lacks its subject.
QString relayPillAccessibleName(RelayPill pill);

// How a pill colours its state: Plain is white with a grey border, Neutral
// light grey, Warning amber, Success green.
enum class StateTone { Neutral, Warning, Success, Plain };
StateTone relayPillTone(RelayPill pill);
StateTone connectionPillTone(bool connected);

// The error line of the ready and update-required views: shown whenever the
// controller holds a message, also an empty one.
bool errorLineShown(const ScreenFacts &facts);

// Running time "HH:MM:SS" of a connection that began at `since`; hours grow
// past two digits.
QString formatElapsed(const std::optional<QDateTime> &since, const QDateTime &now);

enum class MenuAction { StartSharing, StopSharing, Terms, Privacy, Disclaimer, About };
QList<MenuAction> menuEntries(const ScreenFacts &facts);
QString menuEntryLabel(MenuAction action);

// --- ready view ------------------------------------------------------------
// Where the user sets the proxy by hand, a connection only makes the local
// proxy ready: the pill must not claim that the desktop uses it.
QString connectionPillLabel(bool connected, bool desktopProxySwitched);
QString connectionHeadline(const ScreenFacts &facts);
QString elapsedAccessibleName(const QString &elapsed);

enum class ButtonTone { Brand, Slate };
struct MainButton
{
    QString label;
    bool enabled = false;
    ButtonTone tone = ButtonTone::Brand;
};
MainButton mainButton(const ScreenFacts &facts);

struct LocationEntry
{
    QString label;
    QString value;
};
QList<LocationEntry> locationEntries(const ScreenFacts &facts);
// The chooser's shown value; empty for none.
QString locationChooserValue(const ScreenFacts &facts);
// The chooser's shown text: the label of its value, empty for none.
QString locationChooserText(const ScreenFacts &facts);
// The chooser's element identifier; a new text means a fresh chooser.
QString locationChooserId(const ScreenFacts &facts);

// The network record the network card shows; none means "still checking".
std::optional<NetworkEligibility> shownNetwork(const ScreenFacts &facts);
struct DetailLine
{
    QString label;
    QString value;
};
QList<DetailLine> networkDetails(const NetworkEligibility &network);
QString flagAccessibleName(const QString &countryName);

// Where the desktop's proxy setting is not switched: what to set by hand.
struct ProxyByHandNotice
{
    bool shown = false;
    QString title;
    QString text;
    QList<DetailLine> addresses;
};
ProxyByHandNotice proxyByHandNotice(const ScreenFacts &facts);

// --- onboarding views ---------------------------------------------------------
QString acceptButtonLabel(bool submitting);
QString activateButtonLabel(bool activating);
QString blockedCheckButtonLabel(bool activating);
struct ActivationCopy
{
    QString icon;
    QString title;
    QString body;
};
ActivationCopy activationCopy(bool blocked);
// The failure line under the invite field; the blocked notice has none.
bool activationErrorShown(const ScreenFacts &facts);

// --- status views ---------------------------------------------------------------
QString blockedNetworkButtonLabel(bool refreshing);
QString relayRetryStatus(bool retrying, int secondsLeft);
QString relayTechnicalDetails(const std::optional<QString> &errorMessage);

enum class UpdateAction { None, Check, Install };
struct UpdateButton
{
    QString label;
    bool enabled = false;
    UpdateAction action = UpdateAction::None;
};
UpdateButton updateRequiredButton(const ScreenFacts &facts);

// --- update dialog -----------------------------------------------------------------
QString updateDialogTitle(const AppUpdate &update);
QString updateDialogContent(const AppUpdate &update);

// --- about dialog -------------------------------------------------------------------
QString versionAccessibleName(const QString &version);

} // namespace orvex::rules
