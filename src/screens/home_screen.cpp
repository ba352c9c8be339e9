#include "screens/home_screen.h"

#include "core/build_settings.h"

#include <QPointer>

#include <qcoro/qcorofuture.h>

namespace orvex {

namespace {

QUrl legalUri(const char *path)
{
    QUrl uri;
    uri.setScheme(QStringLiteral("https"));
    uri.setHost(QString::fromLatin1(settings::kLegalSiteHost));
    uri.setPath(QString::fromLatin1(path));
    return uri;
}

HomeScreen::Body bodyOf(rules::BodyView view)
{
    return static_cast<HomeScreen::Body>(view);
}

} // namespace

const QUrl &HomeScreen::termsOfUseUri()
{
    static const QUrl uri = legalUri("/terms-of-use/");
    return uri;
}

const QUrl &HomeScreen::privacyPolicyUri()
{
    static const QUrl uri = legalUri("/privacy-policy/");
    return uri;
}

const QUrl &HomeScreen::disclaimerUri()
{
    static const QUrl uri = legalUri("/disclaimer/");
    return uri;
}

HomeScreen::HomeScreen(HomeScreenServices services, QObject *parent)
    : QObject(parent)
    , m_services(std::move(services))
    , m_facts(ScreenFacts::of(m_services.controller))
    , m_body(bodyOf(rules::selectBody(m_facts)))
    , m_header(std::make_unique<HeaderModel>(*this))
    , m_terms(std::make_unique<TermsModel>(*this))
    , m_activation(std::make_unique<ActivationModel>(*this))
    , m_ready(std::make_unique<ReadyModel>(*this))
    , m_status(std::make_unique<StatusModel>(*this))
    , m_updateDialog(std::make_unique<UpdateDialogModel>(*this))
    , m_about(std::make_unique<AboutDialogModel>(*this))
    , m_message(std::make_unique<MessageModel>(*this))
{
}

HomeScreen::~HomeScreen()
{
    m_secondTicker.reset();
    m_services.frames.watchOnScreen({});
    if (m_shown)
        m_services.channel.setMethodCallHandler({});
    m_shown = false;
    QObject::disconnect(m_listener);
    // Ended without end(): whoever waits on a dialog must not wait for good.
    m_updateDialog->close();
    m_about->dismiss();
}

void HomeScreen::start()
{
    if (m_shown || m_ended)
        return;
    m_shown = true;
    m_services.channel.setMethodCallHandler(
        [this](QString method, QVariant arguments) { return handleWindowCommand(std::move(method), std::move(arguments)); });
    m_listener = connect(&m_services.controller, &AppController::changed, this, &HomeScreen::handleControllerChange,
                         Qt::DirectConnection);
    m_services.controller.initialize();
    m_services.frames.watchOnScreen([this] { followWindow(); });
    followWindow();
}

QCoro::Task<> HomeScreen::end()
{
    if (!m_shown) {
        // A later end waits for the disposal the first one began; the
        // process must not go on while the runtime is still being stopped.
        if (m_ended)
            co_await m_services.controller.dispose();
        co_return;
    }
    m_shown = false;
    m_ended = true;
    m_secondTicker.reset();
    m_services.frames.watchOnScreen({});
    m_services.channel.setMethodCallHandler({});
    QObject::disconnect(m_listener);
    // A dialog left open would answer into a disposed controller.
    m_updateDialog->close();
    m_about->dismiss();
    co_await m_services.controller.dispose();
}

void HomeScreen::handleControllerChange()
{
    ScreenFacts facts = ScreenFacts::of(m_services.controller);
    // Most announcements of an idle window come from the controller's quiet
    // refresh and change nothing it shows: then nothing is read again.
    const bool unchanged = facts == m_facts;
    m_facts = std::move(facts);
    // The countdown starts afresh at the relay's next loss, also when the
    // window was hidden (no ticker) while the relay came back.
    if (!m_facts.relayOffline || m_facts.refreshing)
        m_relayRetrySeconds = kRelayRetrySeconds;
    if (!unchanged)
        announceFacts();

    const std::optional<AppUpdate> &offer = m_facts.availableUpdate;
    if (!m_shown || !offer || offer->required || m_updateDialogOpen)
        return;
    if (offer->version == m_lastPromptedUpdateVersion)
        return;
    m_updateDialogOpen = true;
    m_lastPromptedUpdateVersion = offer->version;
    presentOfferAfterFrame(*offer);
}

void HomeScreen::announceFacts()
{
    const Body body = bodyOf(rules::selectBody(m_facts));
    if (body != m_body) {
        // The state of a view ends with it.
        if (m_body == Terms)
            m_terms->reset();
        if (m_body == Activation)
            m_activation->reset();
        m_body = body;
        emit bodyChanged();
    }
    emit m_header->changed();
    m_header->refresh();
    emit m_terms->changed();
    emit m_activation->changed();
    emit m_ready->changed();
    emit m_status->changed();
    emit m_updateDialog->changed();
    emit m_ready->ticked();
    emit m_status->ticked();
}

QCoro::Task<> HomeScreen::presentOfferAfterFrame(AppUpdate update)
{
    QPointer<HomeScreen> self(this);
    // The dialog comes over the frame that shows the new state, not before it.
    co_await m_services.frames.nextFrameDrawn();
    if (!self)
        co_return;
    if (m_shown) {
        co_await showUpdateDialog(std::move(update));
        if (!self)
            co_return;
    }
    m_updateDialogOpen = false;
}

void HomeScreen::followWindow()
{
    const bool ticking = m_shown && m_services.frames.onScreen();
    if (ticking == (m_secondTicker != nullptr))
        return;
    if (!ticking) {
        // Nothing on screen changes, so nothing is worked out. The relay
        // countdown stands still: it is there for the user's eyes, and the
        // controller's own refresh keeps checking the relay meanwhile. Back on
        // screen it goes on from where the user last saw it, so the retry it
        // promised still comes.
        m_secondTicker.reset();
        return;
    }
    // The running time moved on while the window was away.
    announceTick(false);
    m_secondTicker = m_services.clock.startPeriodic(kTickPeriod, [this] { tick(); });
}

void HomeScreen::tick()
{
    if (!m_shown)
        return;
    const int secondsBefore = m_relayRetrySeconds;
    // While the relay is there or a retry runs, the countdown stays where the
    // last announcement put it: at its start.
    if (m_facts.relayOffline && !m_facts.refreshing) {
        if (m_relayRetrySeconds > 1) {
            --m_relayRetrySeconds;
        } else {
            m_relayRetrySeconds = kRelayRetrySeconds;
            m_services.controller.retryRelay();
        }
    }
    announceTick(m_relayRetrySeconds != secondsBefore);
}

void HomeScreen::announceTick(bool countdownMoved)
{
    // Only a running connection's time changes by itself; the countdown
    // changes where the ticker moved it.
    if (m_facts.connectedAt)
        emit m_ready->ticked();
    if (countdownMoved)
        emit m_status->ticked();
}

QCoro::Task<> HomeScreen::toggleConnection()
{
    QPointer<HomeScreen> self(this);
    if (!m_services.controller.connected()) {
        const bool sharing = co_await ensureCommunitySharing();
        // The screen may have ended while sharing came up.
        if (!sharing || !self || !m_shown)
            co_return;
    }
    co_await m_services.controller.toggleConnection();
}

QCoro::Task<bool> HomeScreen::ensureCommunitySharing()
{
    AppController &controller = m_services.controller;
    if (controller.sharing() && controller.communityStatus().sharingActive)
        co_return true;
    co_await controller.startSharing();
    co_return controller.sharing() && controller.communityStatus().sharingActive;
}

QCoro::Task<MethodReply> HomeScreen::handleWindowCommand(QString method, QVariant)
{
    if (method == QLatin1String("checkForUpdates"))
        checkForUpdatesNow();
    else if (method == QLatin1String("windowShown"))
        m_services.controller.refreshOnShow();
    co_return MethodReply::success();
}

QCoro::Task<> HomeScreen::handleMenuSelection(rules::MenuAction action)
{
    // A menu opened earlier may offer what the state no longer allows, such as
    // "Stop sharing" after a restore connected.
    if (!rules::menuEntries(ScreenFacts::of(m_services.controller)).contains(action))
        co_return;
    switch (action) {
    case rules::MenuAction::StartSharing:
        co_await ensureCommunitySharing();
        break;
    case rules::MenuAction::StopSharing:
        co_await m_services.controller.stopSharing();
        break;
    case rules::MenuAction::Terms:
        co_await openLegalDocument(termsOfUseUri(), QStringLiteral("Terms of Use"));
        break;
    case rules::MenuAction::Privacy:
        co_await openLegalDocument(privacyPolicyUri(), QStringLiteral("Privacy Policy"));
        break;
    case rules::MenuAction::Disclaimer:
        co_await openLegalDocument(disclaimerUri(), QStringLiteral("Disclaimer"));
        break;
    case rules::MenuAction::About:
        co_await showAbout();
        break;
    }
}

QCoro::Task<> HomeScreen::openLegalDocument(QUrl uri, QString title)
{
    const bool opened = m_services.openUrl(uri);
    if (!opened && m_shown)
        report(QStringLiteral("Could not open ") + title + QLatin1Char('.'));
    co_return;
}

QCoro::Task<> HomeScreen::showAbout()
{
    const QString version = m_services.installedVersion();
    if (!m_shown)
        co_return;
    QPointer<HomeScreen> self(this);
    m_about->open(version);
    co_await m_about->whenClosed();
    if (!self)
        co_return;
    if (m_about->answer() == AboutDialogModel::Answer::Yes)
        co_await checkForUpdatesNow();
}

QCoro::Task<> HomeScreen::checkForUpdatesNow()
{
    AppController &controller = m_services.controller;
    if (!m_shown || m_checkingForUpdates || controller.installingUpdate())
        co_return;
    if (controller.consumerToken().isEmpty()) {
        report(QStringLiteral("Finish setting up OrvexProxy before checking for updates."));
        co_return;
    }
    QPointer<HomeScreen> self(this);
    m_checkingForUpdates = true;
    report(QStringLiteral("Checking for updates..."));
    bool failed = false;
    try {
        const std::optional<AppUpdate> offer = co_await controller.checkForUpdateNow();
        if (!self)
            co_return;
        if (!m_shown) {
            m_checkingForUpdates = false;
            co_return;
        }
        m_message->hide();
        if (!offer) {
            report(QStringLiteral("OrvexProxy is up to date."));
        } else if (!m_updateDialogOpen && !offer->required) {
            m_updateDialogOpen = true;
            m_lastPromptedUpdateVersion = offer->version;
            co_await showUpdateDialog(*offer);
            if (!self)
                co_return;
            m_updateDialogOpen = false;
        }
    } catch (...) {
        failed = true;
    }
    if (!self)
        co_return;
    if (failed && m_shown)
        report(QStringLiteral("Could not check for updates. Please try again later."));
    m_checkingForUpdates = false;
}

QCoro::Task<> HomeScreen::showUpdateDialog(AppUpdate update)
{
    m_updateDialog->open(update);
    co_await m_updateDialog->whenClosed();
}

void HomeScreen::report(const QString &text)
{
    m_message->hide();
    m_message->show(text, m_services.messageDuration);
}

} // namespace orvex
