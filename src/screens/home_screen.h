#pragma once

#include "channel/window_channel.h"
#include "controllers/app_controller.h"
#include "core/asset_bundle.h"
#include "core/clock.h"
#include "screens/screen_facts.h"
#include "screens/view_models.h"
#include "screens/view_rules.h"
#include "screens/window_frames.h"

#include <QObject>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <memory>

namespace orvex {

struct HomeScreenServices
{
    AppController &controller;
    WindowChannelEnd &channel;
    Clock &clock;
    FrameSource &frames;   // update offers open once the window has drawn
    const AssetBundle &assets;
    std::function<QString()> installedVersion;
    std::function<bool(const QUrl &)> openUrl;
    std::function<void()> requestExit;
    // How long a transient message stays before it goes away by itself.
    std::chrono::milliseconds messageDuration = std::chrono::seconds(4);
};

// The one screen: picks the body view from the controller's state, runs the
// one-second ticker while the window is on screen, answers the shell on the
// window channel, offers updates and runs the menu, About and update dialogs.
// Layout binds to its view models.
class HomeScreen : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The application creates the home screen.")
    Q_PROPERTY(orvex::HomeScreen::Body body READ body NOTIFY bodyChanged)
    Q_PROPERTY(orvex::HeaderModel *header READ header CONSTANT)
    Q_PROPERTY(orvex::TermsModel *terms READ terms CONSTANT)
    Q_PROPERTY(orvex::ActivationModel *activation READ activation CONSTANT)
    Q_PROPERTY(orvex::ReadyModel *ready READ ready CONSTANT)
    Q_PROPERTY(orvex::StatusModel *status READ status CONSTANT)
    Q_PROPERTY(orvex::UpdateDialogModel *updateDialog READ updateDialog CONSTANT)
    Q_PROPERTY(orvex::AboutDialogModel *about READ about CONSTANT)
    Q_PROPERTY(orvex::MessageModel *message READ message CONSTANT)

public:
    enum Body { Checking, Terms, RelayOffline, UpdateRequired, BlockedNetwork, Ready, Activation };
    Q_ENUM(Body)

    static constexpr int kRelayRetrySeconds = 12;
    static constexpr std::chrono::seconds kTickPeriod{1};

    explicit HomeScreen(HomeScreenServices services, QObject *parent = nullptr);
    ~HomeScreen() override;

    // Start of the screen: channel handler, controller listener,
    // initialize() without waiting, ticker (while the window is on screen).
    void start();
    // End of the screen: ticker, channel handler, listener, then the
    // controller's disposal. A later call awaits that same disposal.
    QCoro::Task<> end();

    Body body() const { return m_body; }
    const ScreenFacts &facts() const { return m_facts; }
    AppController &controller() { return m_services.controller; }
    const AssetBundle &assets() const { return m_services.assets; }
    Clock &clock() { return m_services.clock; }
    QDateTime now() const { return m_services.clock.now(); }
    bool shown() const { return m_shown; }
    void requestExit() { m_services.requestExit(); }

    int relayRetrySeconds() const { return m_relayRetrySeconds; }
    const QString &lastPromptedUpdateVersion() const { return m_lastPromptedUpdateVersion; }
    bool updateDialogOpen() const { return m_updateDialogOpen; }
    bool checkingForUpdates() const { return m_checkingForUpdates; }

    HeaderModel *header() const { return m_header.get(); }
    TermsModel *terms() const { return m_terms.get(); }
    ActivationModel *activation() const { return m_activation.get(); }
    ReadyModel *ready() const { return m_ready.get(); }
    StatusModel *status() const { return m_status.get(); }
    UpdateDialogModel *updateDialog() const { return m_updateDialog.get(); }
    AboutDialogModel *about() const { return m_about.get(); }
    MessageModel *message() const { return m_message.get(); }

    // --- operations --------------------------------------------------------------
    QCoro::Task<> toggleConnection();
    QCoro::Task<bool> ensureCommunitySharing();
    QCoro::Task<MethodReply> handleWindowCommand(QString method, QVariant arguments);
    // Runs a menu entry, only while the menu's rules still list it.
    QCoro::Task<> handleMenuSelection(rules::MenuAction action);
    QCoro::Task<> openLegalDocument(QUrl uri, QString title);
    QCoro::Task<> showAbout();
    QCoro::Task<> checkForUpdatesNow();
    QCoro::Task<> showUpdateDialog(AppUpdate update);

    static const QUrl &termsOfUseUri();
    static const QUrl &privacyPolicyUri();
    static const QUrl &disclaimerUri();

signals:
    void bodyChanged();

private:
    void handleControllerChange();
    // Tells every view model that the facts changed.
    void announceFacts();
    // Runs the ticker exactly while the screen is started and its window on screen.
    void followWindow();
    void tick();
    // What each second changes, for the views that show it.
    void announceTick(bool countdownMoved);
    QCoro::Task<> presentOfferAfterFrame(AppUpdate update);
    // Hides the transient message now shown, then shows `text`.
    void report(const QString &text);

    HomeScreenServices m_services;
    ScreenFacts m_facts;
    Body m_body = Checking;
    bool m_shown = false;
    bool m_ended = false;

    std::unique_ptr<PeriodicTimer> m_secondTicker;
    int m_relayRetrySeconds = kRelayRetrySeconds;
    QString m_lastPromptedUpdateVersion;
    bool m_updateDialogOpen = false;
    bool m_checkingForUpdates = false;
    QMetaObject::Connection m_listener;

    std::unique_ptr<HeaderModel> m_header;
    std::unique_ptr<TermsModel> m_terms;
    std::unique_ptr<ActivationModel> m_activation;
    std::unique_ptr<ReadyModel> m_ready;
    std::unique_ptr<StatusModel> m_status;
    std::unique_ptr<UpdateDialogModel> m_updateDialog;
    std::unique_ptr<AboutDialogModel> m_about;
    std::unique_ptr<MessageModel> m_message;
};

} // namespace orvex
