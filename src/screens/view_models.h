/*
 * Declares the QML view models that the home screen owns, one for each view or dialog, built with
 * the HomeScreen and, except for the about dialog model, reading from it and passing user actions
 * back to it. QML can't create them and only binds to their properties. Their texts, tones and
 * enabled states come from the orvex::rules functions. The int-valued enums here stand in for
 * rules enums that QML can't see. The two dialog models each keep what they show plus a
 * DialogClosing, so code can open a dialog and then await whenClosed() to learn when it was
 * closed. MessageModel pairs each shown text with a coroutine that hides it later.
 */
#pragma once

#include "models/exit_node.h"
#include "screens/view_rules.h"

#include <QFuture>
#include <QObject>
#include <QPromise>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <memory>
#include <optional>

namespace orvex {

// Only a forward declaration is needed: every model keeps or takes the screen by reference, so the
// screen must outlive the models it builds.
class HomeScreen;

// What a wait on an open dialog waits for. It ends when the dialog closes,
// and also when the dialog itself is destroyed: an unfinished promise is
// cancelled by its destructor.
class DialogClosing
{
public:
    // Starts a wait for a new opening; future() hands out the waiting side of whatever promise
    // begin set up.
    void begin();
    void end();
    QFuture<void> future() const;

private:
    // The promise is owned here through a pointer, so each opening can get its own promise while
    // the closing of an earlier one is settled by end or by destruction.
    std::unique_ptr<QPromise<void>> m_promise;
};

// The view models below expose what the home screen decided for one view.
// `changed` follows every controller announcement; `ticked` follows the
// one-second ticker and carries only what changes each second.

class HeaderModel : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Part of the home screen.")
    Q_PROPERTY(int relayPill READ relayPill NOTIFY changed)
    Q_PROPERTY(QString relayPillLabel READ relayPillLabel NOTIFY changed)
    Q_PROPERTY(int relayPillTone READ relayPillTone NOTIFY changed)
    Q_PROPERTY(QString relayPillAccessibleName READ relayPillAccessibleName NOTIFY changed)
    Q_PROPERTY(QVariantList menuEntries READ menuEntries NOTIFY menuEntriesChanged)

public:
    // Mirrors rules::RelayPill for the layout.
    enum Pill { PillChecking, PillOffline, PillAvailable, PillReady };
    // Registered so QML can compare the int from relayPill with names such as
    // HeaderModel.PillReady. The order must stay that of rules::RelayPill (Checking, Offline,
    // Available, Ready) for the values to agree.
    Q_ENUM(Pill)
    // Mirrors rules::StateTone; the theme maps it to colours.
    enum Tone { ToneNeutral, ToneWarning, ToneSuccess, TonePlain };
    // Same order as rules::StateTone (Neutral, Warning, Success, Plain), so the int from
    // relayPillTone lines up with these names in QML.
    Q_ENUM(Tone)

    explicit HeaderModel(HomeScreen &home);
    // Returned as int, not Pill, and read against the Pill names above.
    int relayPill() const;
    QString relayPillLabel() const;
    int relayPillTone() const;
    QString relayPillAccessibleName() const;
    // The menu's entries as the rules list them now: {label, value,
    // dividerBefore} maps. They change only with the rules' list, and an open
    // menu closes when they do.
    QVariantList menuEntries() const;
    // Follows the screen's facts; announces menuEntriesChanged when the list differs.
    void refresh();
    Q_INVOKABLE void select(int action);

signals:
    void changed();
    void menuEntriesChanged();

private:
    HomeScreen &m_home;
    // The actions the current menuEntries list was built from. refresh compares the rules' fresh
    // list with it and emits menuEntriesChanged only on a difference, so an open menu is not
    // closed on every announcement.
    QList<rules::MenuAction> m_menuActions;
};

class TermsModel : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Part of the home screen.")
    Q_PROPERTY(QString text READ text NOTIFY changed)
    Q_PROPERTY(bool accepted READ accepted WRITE setAccepted NOTIFY changed)
    Q_PROPERTY(bool submitting READ submitting NOTIFY changed)
    Q_PROPERTY(QString acceptLabel READ acceptLabel NOTIFY changed)
    Q_PROPERTY(bool acceptEnabled READ acceptEnabled NOTIFY changed)
    Q_PROPERTY(bool choiceEnabled READ choiceEnabled NOTIFY changed)

public:
    // Location of the terms text that text() shows.
    static constexpr char kTermsAsset[] = "assets/terms-of-use.txt";

    explicit TermsModel(HomeScreen &home) : m_home(home) {}
    QString text() const;
    bool accepted() const { return m_accepted; }
    void setAccepted(bool accepted);
    bool submitting() const { return m_submitting; }
    QString acceptLabel() const;
    // Needs the box ticked and no submission running, so the button can't start a second
    // submission while one is underway. For example, accepted true and submitting true gives
    // false.
    bool acceptEnabled() const { return m_accepted && !m_submitting; }
    // The checkbox and exit choice lock for as long as a submission runs.
    bool choiceEnabled() const { return !m_submitting; }

    // Routed through setAccepted so toggling from QML takes the same path as writing the accepted
    // property.
    Q_INVOKABLE void toggleAccepted() { setAccepted(!m_accepted); }
    Q_INVOKABLE void accept();
    Q_INVOKABLE void exit();
    QCoro::Task<> continueWithAcceptance();
    // The view ends: a later terms view starts afresh.
    void reset();

signals:
    void changed();

private:
    HomeScreen &m_home;
    // Mutable so the const text() can fill it on first read and keep it. nullopt means not read
    // yet.
    mutable std::optional<QString> m_text;
    // Starts unticked, so the terms must be ticked explicitly before acceptEnabled turns true.
    bool m_accepted = false;
    bool m_submitting = false;
};

class ActivationModel : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Part of the home screen.")
    Q_PROPERTY(QString inviteCode READ inviteCode WRITE setInviteCode NOTIFY changed)
    Q_PROPERTY(bool blocked READ blocked NOTIFY changed)
    Q_PROPERTY(bool activating READ activating NOTIFY changed)
    Q_PROPERTY(bool inputEnabled READ inputEnabled NOTIFY changed)
    Q_PROPERTY(QString iconName READ iconName NOTIFY changed)
    Q_PROPERTY(QString title READ title NOTIFY changed)
    Q_PROPERTY(QString body READ body NOTIFY changed)
    Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
    Q_PROPERTY(bool errorShown READ errorShown NOTIFY changed)
    Q_PROPERTY(QString buttonLabel READ buttonLabel NOTIFY changed)
    Q_PROPERTY(QString blockedButtonLabel READ blockedButtonLabel NOTIFY changed)

public:
    explicit ActivationModel(HomeScreen &home) : m_home(home) {}
    const QString &inviteCode() const { return m_inviteCode; }
    void setInviteCode(const QString &code);
    bool blocked() const;
    bool activating() const;
    // The invite field locks while an activation is in progress.
    bool inputEnabled() const { return !activating(); }
    QString iconName() const;
    QString title() const;
    QString body() const;
    QString errorText() const;
    bool errorShown() const;
    QString buttonLabel() const;
    QString blockedButtonLabel() const;

    Q_INVOKABLE void activate();
    void reset();

signals:
    void changed();

private:
    HomeScreen &m_home;
    // The invite code as typed, held by the model itself and written by QML through setInviteCode.
    QString m_inviteCode;
};

class ReadyModel : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Part of the home screen.")
    Q_PROPERTY(QString alertText READ alertText NOTIFY changed)
    Q_PROPERTY(bool alertShown READ alertShown NOTIFY changed)
    Q_PROPERTY(bool connected READ connected NOTIFY changed)
    Q_PROPERTY(QString connectionPillLabel READ connectionPillLabel NOTIFY changed)
    Q_PROPERTY(int connectionPillTone READ connectionPillTone NOTIFY changed)
    Q_PROPERTY(QString elapsed READ elapsed NOTIFY ticked)
    Q_PROPERTY(QString elapsedAccessibleName READ elapsedAccessibleName NOTIFY ticked)
    Q_PROPERTY(QString headline READ headline NOTIFY changed)
    Q_PROPERTY(QVariantList locationEntries READ locationEntries NOTIFY changed)
    Q_PROPERTY(int locationIndex READ locationIndex NOTIFY changed)
    Q_PROPERTY(QString locationText READ locationText NOTIFY changed)
    Q_PROPERTY(QString locationChooserId READ locationChooserId NOTIFY changed)
    Q_PROPERTY(bool locationChooserEnabled READ locationChooserEnabled NOTIFY changed)
    Q_PROPERTY(QString mainButtonLabel READ mainButtonLabel NOTIFY changed)
    Q_PROPERTY(bool mainButtonEnabled READ mainButtonEnabled NOTIFY changed)
    Q_PROPERTY(bool mainButtonSlate READ mainButtonSlate NOTIFY changed)
    Q_PROPERTY(bool networkKnown READ networkKnown NOTIFY changed)
    Q_PROPERTY(QVariantList networkDetails READ networkDetails NOTIFY changed)
    Q_PROPERTY(QString flagSource READ flagSource NOTIFY changed)
    Q_PROPERTY(QString flagName READ flagName NOTIFY changed)
    Q_PROPERTY(bool proxyByHandShown READ proxyByHandShown NOTIFY changed)
    Q_PROPERTY(QString proxyByHandTitle READ proxyByHandTitle NOTIFY changed)
    Q_PROPERTY(QString proxyByHandText READ proxyByHandText NOTIFY changed)
    Q_PROPERTY(QVariantList proxyByHandAddresses READ proxyByHandAddresses NOTIFY changed)

public:
    explicit ReadyModel(HomeScreen &home) : m_home(home) {}
    QString alertText() const;
    bool alertShown() const;
    bool connected() const;
    QString connectionPillLabel() const;
    int connectionPillTone() const;
    // Announced by ticked rather than changed, so the once-a-second update touches only the
    // elapsed bindings.
    QString elapsed() const;
    QString elapsedAccessibleName() const;
    QString headline() const;
    QVariantList locationEntries() const;
    int locationIndex() const;
    QString locationText() const;
    QString locationChooserId() const;
    bool locationChooserEnabled() const;
    QString mainButtonLabel() const;
    bool mainButtonEnabled() const;
    bool mainButtonSlate() const;
    bool networkKnown() const;
    QVariantList networkDetails() const;
    QString flagSource() const;
    QString flagName() const;
    bool proxyByHandShown() const;
    QString proxyByHandTitle() const;
    QString proxyByHandText() const;
    QVariantList proxyByHandAddresses() const;

    Q_INVOKABLE void toggle();
    // Takes a chooser value as listed in locationEntries.
    Q_INVOKABLE void selectLocation(const QString &value);
    Q_INVOKABLE void clearError();

signals:
    void changed();
    void ticked();

private:
    // The model has no state of its own: every property is read through the screen.
    HomeScreen &m_home;
};

class StatusModel : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Part of the home screen.")
    Q_PROPERTY(QString checkNetworkLabel READ checkNetworkLabel NOTIFY changed)
    Q_PROPERTY(bool refreshing READ refreshing NOTIFY changed)
    Q_PROPERTY(bool actionsEnabled READ actionsEnabled NOTIFY changed)
    Q_PROPERTY(QString publicIp READ publicIp NOTIFY changed)
    Q_PROPERTY(QString connectionType READ connectionType NOTIFY changed)
    Q_PROPERTY(QString retryStatus READ retryStatus NOTIFY ticked)
    Q_PROPERTY(QString technicalDetails READ technicalDetails NOTIFY changed)
    Q_PROPERTY(QString updateError READ updateError NOTIFY changed)
    Q_PROPERTY(bool updateErrorShown READ updateErrorShown NOTIFY changed)
    Q_PROPERTY(bool installing READ installing NOTIFY changed)
    Q_PROPERTY(bool progressKnown READ progressKnown NOTIFY changed)
    Q_PROPERTY(double progress READ progress NOTIFY changed)
    Q_PROPERTY(QString updateButtonLabel READ updateButtonLabel NOTIFY changed)
    Q_PROPERTY(bool updateButtonEnabled READ updateButtonEnabled NOTIFY changed)

public:
    explicit StatusModel(HomeScreen &home) : m_home(home) {}
    QString checkNetworkLabel() const;
    bool refreshing() const;
    // Every status action locks while a network refresh runs.
    bool actionsEnabled() const { return !refreshing(); }
    QString publicIp() const;
    QString connectionType() const;
    // Tied to ticked because the countdown text changes each second.
    QString retryStatus() const;
    QString technicalDetails() const;
    QString updateError() const;
    bool updateErrorShown() const;
    bool installing() const;
    bool progressKnown() const;
    double progress() const;
    QString updateButtonLabel() const;
    bool updateButtonEnabled() const;

    Q_INVOKABLE void checkNetwork();
    Q_INVOKABLE void retryRelay();
    Q_INVOKABLE void pressUpdate();

signals:
    void changed();
    void ticked();

private:
    HomeScreen &m_home;
};

class UpdateDialogModel : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Part of the home screen.")
    Q_PROPERTY(bool open READ isOpen NOTIFY changed)
    Q_PROPERTY(QString title READ title NOTIFY changed)
    Q_PROPERTY(QString content READ content NOTIFY changed)
    Q_PROPERTY(bool installing READ installing NOTIFY changed)
    Q_PROPERTY(bool progressKnown READ progressKnown NOTIFY changed)
    Q_PROPERTY(double progress READ progress NOTIFY changed)
    Q_PROPERTY(bool dismissible READ dismissible NOTIFY changed)
    Q_PROPERTY(bool actionsEnabled READ actionsEnabled NOTIFY changed)

public:
    explicit UpdateDialogModel(HomeScreen &home) : m_home(home) {}
    // Holding an update is what makes the dialog open, so nothing else needs to be kept in step
    // with it.
    bool isOpen() const { return m_update.has_value(); }
    QString title() const;
    QString content() const;
    bool installing() const;
    bool progressKnown() const;
    double progress() const;
    // Escape, a click beside it and "Later" close it only while nothing installs.
    // Deliberately the installation now running, not the one the dialog
    // started: an installation begun elsewhere holds the dialog too.
    bool dismissible() const { return !installing(); }
    // Follows the same rule as dismissible: the buttons lock while any installation runs.
    bool actionsEnabled() const { return !installing(); }

    // Stores the update to show, which also marks the dialog open.
    void open(const AppUpdate &update);
    // Closes it whatever it shows; the screen ends.
    void close();
    // "Later", Escape or a click beside it.
    Q_INVOKABLE void dismiss();
    Q_INVOKABLE void install();
    // Finishes when the dialog opened last is closed.
    QFuture<void> whenClosed() const { return m_closing.future(); }

signals:
    void changed();

private:
    QCoro::Task<> installAndClose();

    HomeScreen &m_home;
    // Both the content of the dialog and its open state. Empty means closed.
    std::optional<AppUpdate> m_update;
    // Gives whenClosed its future for the most recent opening.
    DialogClosing m_closing;
};

class AboutDialogModel : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Part of the home screen.")
    Q_PROPERTY(bool open READ isOpen NOTIFY changed)
    Q_PROPERTY(QString version READ version NOTIFY changed)
    Q_PROPERTY(QString versionLine READ versionLine NOTIFY changed)
    Q_PROPERTY(QString versionAccessibleName READ versionAccessibleName NOTIFY changed)

public:
    // None means the dialog closed without a button, or has not been closed yet.
    enum class Answer { None, Yes, No };

    // Takes the screen like the other models but keeps nothing of it.
    explicit AboutDialogModel(HomeScreen &) {}
    bool isOpen() const { return m_open; }
    const QString &version() const { return m_version; }
    // "Version " and the version in bold, as styled text.
    QString versionLine() const;
    QString versionAccessibleName() const;

    void open(const QString &version);
    // "Check for updates" answers yes, "Close" no, anything else nothing.
    Q_INVOKABLE void checkForUpdates() { close(Answer::Yes); }
    Q_INVOKABLE void closeDialog() { close(Answer::No); }
    Q_INVOKABLE void dismiss() { close(Answer::None); }
    // Read after whenClosed finishes to learn which way the dialog closed.
    Answer answer() const { return m_answer; }
    // Finishes when the dialog opened last is closed.
    QFuture<void> whenClosed() const { return m_closing.future(); }

signals:
    void changed();

private:
    // The single path taken by all three closing actions. It records the answer as it closes.
    void close(Answer answer);

    bool m_open = false;
    QString m_version;
    // Starts as None, so reading the answer before any close says nothing was chosen.
    Answer m_answer = Answer::None;
    DialogClosing m_closing;
};

// The transient message at the bottom of the window.
class MessageModel : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Part of the home screen.")
    Q_PROPERTY(QString text READ text NOTIFY changed)
    Q_PROPERTY(bool visible READ isVisible NOTIFY changed)

public:
    explicit MessageModel(HomeScreen &home) : m_home(home) {}
    const QString &text() const { return m_text; }
    // Visibility is simply whether there is text, so an empty text shows nothing.
    bool isVisible() const { return !m_text.isEmpty(); }

    // Shows `text` until `duration` has passed on the screen's clock or
    // another message replaces it.
    void show(const QString &text, std::chrono::milliseconds duration);
    Q_INVOKABLE void hide();

signals:
    void changed();

private:
    // The serial tells a waiting hide which message it was started for, so a later show can
    // replace the message without an earlier timer hiding the newer one.
    QCoro::Task<> hideLater(quint64 serial, std::chrono::milliseconds duration);

    HomeScreen &m_home;
    QString m_text;
    // Identifies the message now shown; starts at 0 before any show.
    quint64 m_serial = 0;
};

} // namespace orvex
