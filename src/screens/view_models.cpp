/*
 * View models that QML binds to: each getter reads the home screen's current facts snapshot and
 * passes it through the view rules, so the values follow the facts whenever the screen announces
 * new ones. Button methods check that the screen is shown and the action still enabled, then start
 * the operation detached through runFromView, which drops any failure. The update and About
 * dialogs hold a DialogClosing promise from open to close. The transient message hides itself
 * after a delay unless a newer show or hide came first.
 */
#include "screens/view_models.h"

#include "screens/home_screen.h"
#include "screens/terms_reflow.h"
#include "screens/view_rules.h"
#include "services/country_flags.h"

#include <QFile>
#include <QPointer>
#include <QVariantMap>

#include <utility>

namespace orvex {

namespace {

// Builds the label and value pair that list views read for each row.
QVariantMap entry(const QString &label, const QVariant &value)
{
    return QVariantMap{{QStringLiteral("label"), label}, {QStringLiteral("value"), value}};
}

// A detached operation started by a button: nobody above it can take a failure.
QCoro::Task<> runFromView(QCoro::Task<> operation)
{
    // Any exception from the operation is caught and dropped here, so nothing escapes from a
    // button press.
    try {
        co_await std::move(operation);
    } catch (...) {
    }
}

} // namespace

// --- dialog closing --------------------------------------------------------------------

void DialogClosing::begin()
{
    // Finishes any earlier promise first, so whoever waits on a previous opening is released when
    // the dialog opens again.
    end();
    m_promise = std::make_unique<QPromise<void>>();
    m_promise->start();
}

void DialogClosing::end()
{
    // The promise is cleared before it is finished, so a repeated end(), or an end() without
    // begin(), does nothing.
    if (m_promise)
        std::exchange(m_promise, nullptr)->finish();
}

QFuture<void> DialogClosing::future() const
{
    // Without an open dialog this is a default-constructed future with no promise behind it.
    return m_promise ? m_promise->future() : QFuture<void>();
}

// --- header --------------------------------------------------------------------

HeaderModel::HeaderModel(HomeScreen &home)
    : m_home(home)
    , m_menuActions(rules::menuEntries(home.facts()))
{
}

// Rule enums are passed to QML as plain ints.
int HeaderModel::relayPill() const
{
    return static_cast<int>(rules::relayPill(m_home.facts()));
}

QString HeaderModel::relayPillLabel() const
{
    return rules::relayPillLabel(rules::relayPill(m_home.facts()));
}

// Keeps the header's tone constants equal to the rule tones, so the int cast in relayPillTone
// lands on the matching constant.
static_assert(int(rules::StateTone::Neutral) == HeaderModel::ToneNeutral
              && int(rules::StateTone::Warning) == HeaderModel::ToneWarning
              && int(rules::StateTone::Success) == HeaderModel::ToneSuccess
              && int(rules::StateTone::Plain) == HeaderModel::TonePlain);

int HeaderModel::relayPillTone() const
{
    return static_cast<int>(rules::relayPillTone(rules::relayPill(m_home.facts())));
}

QString HeaderModel::relayPillAccessibleName() const
{
    return rules::relayPillAccessibleName(rules::relayPill(m_home.facts()));
}

// Reads the cached action list, not the facts; each item carries the action as its int value, and
// dividerBefore is true only for About.
QVariantList HeaderModel::menuEntries() const
{
    QVariantList entries;
    for (rules::MenuAction action : m_menuActions) {
        QVariantMap item = entry(rules::menuEntryLabel(action), static_cast<int>(action));
        item.insert(QStringLiteral("dividerBefore"), action == rules::MenuAction::About);
        entries.append(item);
    }
    return entries;
}

// Recomputes the menu from the current facts and signals only when the list differs, so an
// unchanged menu is not rebuilt on every announcement.
void HeaderModel::refresh()
{
    QList<rules::MenuAction> actions = rules::menuEntries(m_home.facts());
    if (actions == m_menuActions)
        return;
    m_menuActions = std::move(actions);
    emit menuEntriesChanged();
}

void HeaderModel::select(int action)
{
    // Presses while the screen is not shown are ignored; the int is turned back into the menu
    // action.
    if (m_home.shown())
        runFromView(m_home.handleMenuSelection(static_cast<rules::MenuAction>(action)));
}

// --- terms -----------------------------------------------------------------------

QString TermsModel::text() const
{
    // The asset is loaded and reflowed once and cached; a failed load caches the empty text, so it
    // is not tried again.
    if (!m_text) {
        try {
            m_text = rules::reflowTerms(QString::fromUtf8(m_home.assets().load(QString::fromLatin1(kTermsAsset))));
        } catch (...) {
            m_text = QString();   // an unreadable asset leaves the box empty
        }
    }
    return *m_text;
}

void TermsModel::setAccepted(bool accepted)
{
    // Setting the same value emits nothing.
    if (m_accepted == accepted)
        return;
    m_accepted = accepted;
    emit changed();
}

QString TermsModel::acceptLabel() const
{
    return rules::acceptButtonLabel(m_submitting);
}

void TermsModel::accept()
{
    // Runs only while the screen is shown and accepting is enabled.
    if (m_home.shown() && acceptEnabled())
        runFromView(continueWithAcceptance());
}

void TermsModel::exit()
{
    // Exits only while the choice is enabled.
    if (m_home.shown() && choiceEnabled())
        m_home.requestExit();
}

QCoro::Task<> TermsModel::continueWithAcceptance()
{
    // Marked as submitting before the await, so the accept label shows the submitting state while
    // the controller works.
    m_submitting = true;
    emit changed();
    // The screen may be destroyed or hidden during the await; the guard is checked before the
    // submitting flag is cleared.
    QPointer<HomeScreen> home(&m_home);
    std::exception_ptr failure;
    try {
        co_await m_home.controller().acceptTerms();
    } catch (...) {
        failure = std::current_exception();
    }
    if (home && home->shown()) {
        m_submitting = false;
        emit changed();
    }
    // The failure is rethrown only after the state is restored; runFromView then drops it.
    if (failure)
        std::rethrow_exception(failure);
}

// Clears both the checkbox and the submitting state and always signals.
void TermsModel::reset()
{
    m_accepted = false;
    m_submitting = false;
    emit changed();
}

// --- activation -----------------------------------------------------------------------

void ActivationModel::setInviteCode(const QString &code)
{
    if (m_inviteCode == code)
        return;
    m_inviteCode = code;
    emit changed();
}

bool ActivationModel::blocked() const
{
    return m_home.facts().deviceBlocked;
}

bool ActivationModel::activating() const
{
    return m_home.facts().activating;
}

// The icon, title and body all come from one copy, chosen by whether the device is blocked.
QString ActivationModel::iconName() const
{
    return rules::activationCopy(blocked()).icon;
}

QString ActivationModel::title() const
{
    return rules::activationCopy(blocked()).title;
}

QString ActivationModel::body() const
{
    return rules::activationCopy(blocked()).body;
}

bool ActivationModel::errorShown() const
{
    return rules::activationErrorShown(m_home.facts());
}

QString ActivationModel::errorText() const
{
    // An empty string stands for no error.
    return m_home.facts().errorMessage.value_or(QString());
}

QString ActivationModel::buttonLabel() const
{
    return rules::activateButtonLabel(activating());
}

QString ActivationModel::blockedButtonLabel() const
{
    return rules::blockedCheckButtonLabel(activating());
}

void ActivationModel::activate()
{
    // Ignored while an activation runs, so a double press starts only one.
    if (m_home.shown() && !activating())
        runFromView(m_home.controller().activateWithInvite(m_inviteCode));
}

void ActivationModel::reset()
{
    // Goes through the setter, so clearing an already empty code emits nothing.
    setInviteCode(QString());
}

// --- ready view -----------------------------------------------------------------------

QString ReadyModel::alertText() const
{
    return m_home.facts().errorMessage.value_or(QString());
}

bool ReadyModel::alertShown() const
{
    return rules::errorLineShown(m_home.facts());
}

bool ReadyModel::connected() const
{
    return m_home.facts().connected;
}

QString ReadyModel::connectionPillLabel() const
{
    return rules::connectionPillLabel(connected(), m_home.facts().desktopProxySwitched);
}

int ReadyModel::connectionPillTone() const
{
    return static_cast<int>(rules::connectionPillTone(connected()));
}

QString ReadyModel::elapsed() const
{
    // Computed from connectedAt and the clock on every read, so it changes only when a view reads
    // it again.
    return rules::formatElapsed(m_home.facts().connectedAt, m_home.now());
}

QString ReadyModel::elapsedAccessibleName() const
{
    return rules::elapsedAccessibleName(elapsed());
}

QString ReadyModel::headline() const
{
    return rules::connectionHeadline(m_home.facts());
}

QVariantList ReadyModel::locationEntries() const
{
    QVariantList entries;
    for (const rules::LocationEntry &location : rules::locationEntries(m_home.facts()))
        entries.append(entry(location.label, location.value));
    return entries;
}

// Returns the row whose value matches the chooser value; the result is -1 when the value is empty
// or not listed.
int ReadyModel::locationIndex() const
{
    const QString value = rules::locationChooserValue(m_home.facts());
    if (value.isEmpty())
        return -1;
    const QList<rules::LocationEntry> entries = rules::locationEntries(m_home.facts());
    for (qsizetype i = 0; i < entries.size(); ++i) {
        if (entries.at(i).value == value)
            return static_cast<int>(i);
    }
    return -1;
}

QString ReadyModel::locationText() const
{
    return rules::locationChooserText(m_home.facts());
}

QString ReadyModel::locationChooserId() const
{
    return rules::locationChooserId(m_home.facts());
}

bool ReadyModel::locationChooserEnabled() const
{
    // The chooser is disabled while busy or when there are no locations.
    return !m_home.facts().busy && !m_home.facts().locations.isEmpty();
}

QString ReadyModel::mainButtonLabel() const
{
    return rules::mainButton(m_home.facts()).label;
}

bool ReadyModel::mainButtonEnabled() const
{
    return rules::mainButton(m_home.facts()).enabled;
}

bool ReadyModel::mainButtonSlate() const
{
    // Passes on only whether the button uses the slate tone.
    return rules::mainButton(m_home.facts()).tone == rules::ButtonTone::Slate;
}

bool ReadyModel::networkKnown() const
{
    return rules::shownNetwork(m_home.facts()).has_value();
}

QVariantList ReadyModel::networkDetails() const
{
    QVariantList lines;
    // An empty list when no network is shown.
    if (const auto network = rules::shownNetwork(m_home.facts())) {
        for (const rules::DetailLine &line : rules::networkDetails(*network))
            lines.append(entry(line.label, line.value));
    }
    return lines;
}

QString ReadyModel::flagSource() const
{
    const auto network = rules::shownNetwork(m_home.facts());
    if (!network || network->countryCode.isEmpty())
        return {};
    // The assets live in the Qt resources under their keys.
    const QString path = QStringLiteral(":/") + countryFlagAsset(network->countryCode);
    // Resource path ":/x" becomes "qrc:/x"; a flag missing from the resources yields an empty
    // source.
    return QFile::exists(path) ? QStringLiteral("qrc") + path : QString();
}

QString ReadyModel::flagName() const
{
    const auto network = rules::shownNetwork(m_home.facts());
    return network ? rules::flagAccessibleName(network->country) : QString();
}

bool ReadyModel::proxyByHandShown() const
{
    // Each proxyByHand getter asks the rules for the notice again from the same facts.
    return rules::proxyByHandNotice(m_home.facts()).shown;
}

QString ReadyModel::proxyByHandTitle() const
{
    return rules::proxyByHandNotice(m_home.facts()).title;
}

QString ReadyModel::proxyByHandText() const
{
    return rules::proxyByHandNotice(m_home.facts()).text;
}

QVariantList ReadyModel::proxyByHandAddresses() const
{
    QVariantList lines;
    for (const rules::DetailLine &line : rules::proxyByHandNotice(m_home.facts()).addresses)
        lines.append(entry(line.label, line.value));
    return lines;
}

void ReadyModel::toggle()
{
    // Toggles only while the screen is shown and the main button is enabled.
    if (m_home.shown() && mainButtonEnabled())
        runFromView(m_home.toggleConnection());
}

void ReadyModel::selectLocation(const QString &value)
{
    // An empty value, a hidden screen or a disabled chooser ignores the choice.
    if (m_home.shown() && !value.isEmpty() && locationChooserEnabled())
        runFromView(m_home.controller().selectLocation(value));
}

void ReadyModel::clearError()
{
    // Runs synchronously, unlike the other actions.
    if (m_home.shown())
        m_home.controller().clearError();
}

// --- status views -----------------------------------------------------------------------

QString StatusModel::checkNetworkLabel() const
{
    return rules::blockedNetworkButtonLabel(refreshing());
}

bool StatusModel::refreshing() const
{
    return m_home.facts().refreshing;
}

QString StatusModel::publicIp() const
{
    const auto &network = m_home.facts().networkEligibility;
    return network ? network->publicIp : QString();
}

QString StatusModel::connectionType() const
{
    const auto &network = m_home.facts().networkEligibility;
    return network ? network->connectionType : QString();
}

QString StatusModel::retryStatus() const
{
    // The countdown comes from the home screen, not from the facts.
    return rules::relayRetryStatus(refreshing(), m_home.relayRetrySeconds());
}

QString StatusModel::technicalDetails() const
{
    return rules::relayTechnicalDetails(m_home.facts().errorMessage);
}

QString StatusModel::updateError() const
{
    return m_home.facts().errorMessage.value_or(QString());
}

bool StatusModel::updateErrorShown() const
{
    return rules::errorLineShown(m_home.facts());
}

bool StatusModel::installing() const
{
    return m_home.facts().installingUpdate;
}

bool StatusModel::progressKnown() const
{
    return m_home.facts().updateProgress.has_value();
}

double StatusModel::progress() const
{
    // Reads 0.0 while progress is unknown; progressKnown lets the view tell unknown apart from
    // zero.
    return m_home.facts().updateProgress.value_or(0.0);
}

QString StatusModel::updateButtonLabel() const
{
    return rules::updateRequiredButton(m_home.facts()).label;
}

bool StatusModel::updateButtonEnabled() const
{
    return rules::updateRequiredButton(m_home.facts()).enabled;
}

void StatusModel::checkNetwork()
{
    if (m_home.shown() && !refreshing())
        runFromView(m_home.controller().checkNetworkAgain());
}

void StatusModel::retryRelay()
{
    if (m_home.shown() && !refreshing())
        runFromView(m_home.controller().retryRelay());
}

void StatusModel::pressUpdate()
{
    if (!m_home.shown())
        return;
    // The rules pick the action from the facts at the moment of the press; None does nothing.
    switch (rules::updateRequiredButton(m_home.facts()).action) {
    case rules::UpdateAction::Check:
        runFromView(m_home.checkForUpdatesNow());
        break;
    case rules::UpdateAction::Install:
        runFromView(m_home.controller().installAvailableUpdate());
        break;
    case rules::UpdateAction::None:
        break;
    }
}

// --- update dialog -----------------------------------------------------------------------

QString UpdateDialogModel::title() const
{
    // Title and content are empty while no update is held.
    return m_update ? rules::updateDialogTitle(*m_update) : QString();
}

QString UpdateDialogModel::content() const
{
    return m_update ? rules::updateDialogContent(*m_update) : QString();
}

bool UpdateDialogModel::installing() const
{
    return m_home.facts().installingUpdate;
}

bool UpdateDialogModel::progressKnown() const
{
    return m_home.facts().updateProgress.has_value();
}

double UpdateDialogModel::progress() const
{
    return m_home.facts().updateProgress.value_or(0.0);
}

void UpdateDialogModel::open(const AppUpdate &update)
{
    // Replaces any update already held; begin() releases whoever waited on the earlier opening.
    m_update = update;
    m_closing.begin();
    emit changed();
}

void UpdateDialogModel::dismiss()
{
    // Only closes while dismissible() allows it.
    if (isOpen() && dismissible())
        close();
}

void UpdateDialogModel::install()
{
    // A press during an install is ignored.
    if (m_home.shown() && isOpen() && !installing())
        runFromView(installAndClose());
}

QCoro::Task<> UpdateDialogModel::installAndClose()
{
    QPointer<HomeScreen> home(&m_home);
    std::exception_ptr failure;
    try {
        co_await m_home.controller().installAvailableUpdate();
    } catch (...) {
        failure = std::current_exception();
    }
    // Closes only when the screen still exists, the dialog is open and no install is running;
    // while an install runs, the dialog stays open.
    if (home && isOpen() && !installing())
        close();
    if (failure)
        std::rethrow_exception(failure);
}

void UpdateDialogModel::close()
{
    // Closing with no update held does nothing and emits nothing.
    if (!m_update)
        return;
    m_update.reset();
    emit changed();
    // The closing future finishes only after the change is announced.
    m_closing.end();
}

// --- about dialog -----------------------------------------------------------------------

QString AboutDialogModel::versionLine() const
{
    // The version is escaped because the line is rich text around bold tags.
    return QStringLiteral("Version <b>") + m_version.toHtmlEscaped() + QStringLiteral("</b>");
}

QString AboutDialogModel::versionAccessibleName() const
{
    return rules::versionAccessibleName(m_version);
}

void AboutDialogModel::open(const QString &version)
{
    m_version = version;
    // Each opening resets the answer, so an earlier answer does not carry over.
    m_answer = Answer::None;
    m_open = true;
    m_closing.begin();
    emit changed();
}

void AboutDialogModel::close(Answer answer)
{
    if (!m_open)
        return;
    // The answer is recorded before the closing future finishes, so a waiter can read it.
    m_answer = answer;
    m_open = false;
    emit changed();
    m_closing.end();
}

// --- transient message -----------------------------------------------------------------------

void MessageModel::show(const QString &text, std::chrono::milliseconds duration)
{
    m_text = text;
    // Each show takes a new serial: if A shows with serial 1 and B with serial 2 two seconds
    // later, A's timer wakes at four seconds, sees 2, and leaves B until its own timer fires.
    const quint64 serial = ++m_serial;
    emit changed();
    hideLater(serial, duration);
}

void MessageModel::hide()
{
    // Hiding an empty message emits nothing.
    if (m_text.isEmpty())
        return;
    m_text.clear();
    // Bumping the serial keeps a pending timer from acting after a manual hide.
    ++m_serial;
    emit changed();
}

QCoro::Task<> MessageModel::hideLater(quint64 serial, std::chrono::milliseconds duration)
{
    // Guards against the model being destroyed while asleep.
    QPointer<MessageModel> self(this);
    co_await m_home.clock().sleep(duration);
    if (self && m_serial == serial)
        hide();
}

} // namespace orvex
