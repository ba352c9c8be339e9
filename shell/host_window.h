#pragma once

#include "balloon.h"
#include "channel/window_channel.h"
#include "platform/still_running_notice.h"

#include <QIcon>
#include <QImage>
#include <QObject>
#include <QPointer>
#include <QString>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>

class QAction;
class QMenu;
class QQuickView;
class QSystemTrayIcon;

namespace orvex::shell {

// The main window, its tray icon and menu, balloons, and the shell's side of
// the window channel. Closing the window hides it to the tray; the program
// ends only through exitForGood, after the library has shut down.
class HostWindow : public QObject
{
    Q_OBJECT

public:
    static const QString kTitle;
    // The window's outer rectangle, frame included, in pixels of a 96-DPI screen.
    static constexpr int kWidth = 420;
    static constexpr int kHeight = 700;
    static constexpr int kOriginX = 10;
    static constexpr int kOriginY = 10;
    static constexpr std::chrono::milliseconds kDefaultShutdownLimit{10000};

    using Shutdown = std::function<QCoro::Task<>()>;
    using EndProcess = std::function<void(int exitCode)>;

    // `view` and `noticeFlag` must outlive this object. The window is set up
    // fixed-size but stays hidden until reveal().
    HostWindow(QQuickView &view, platform::StillRunningNoticeFlag &noticeFlag, EndProcess endProcess,
               std::chrono::milliseconds shutdownLimit = kDefaultShutdownLimit, QObject *parent = nullptr);
    ~HostWindow() override;

    // Answers the library's calls on `channel` and keeps `shutdown` for the exit.
    void attachLibrary(WindowChannelEnd &channel, Shutdown shutdown);
    // Shows the window; it becomes opaque with its first rendered frame, and
    // the tray icon is added after that frame (or before it, when the window
    // is hidden to the tray or a notification comes). Does nothing once the
    // exit began.
    void reveal();

    // Before reveal() the request is kept: the window comes up, in front, with its UI.
    void restoreFromTray();
    void hideToTray();
    // "Check for Updates": brings the window to the front, then asks the library.
    void checkForUpdates();
    // Ends for good: hides everything, awaits the library's shutdown (at most
    // the shutdown limit), then ends the process with exit code 0. Later calls
    // do nothing.
    void exitForGood();
    // The user's session is ending: exitForGood, but returns only once the
    // process was told to end (or the shutdown limit and a second passed),
    // since the system ends the process soon after the caller returns.
    void endWithTheSession();

    bool trayIconAdded() const;
    QMenu *trayMenu() const { return m_menu; }
    bool exiting() const { return m_exiting; }
    // The process was told to end.
    bool ended() const { return m_ended; }
    // The library's shutdown ran to its end (not cut short by the limit).
    bool libraryShutDown() const { return m_libraryShutDown; }

signals:
    // A balloon went to the notification area; a null icon means the standard one.
    void balloonShown(const QString &title, const QString &body, const QImage &icon);
    // Emitted once, just before the process is told to end.
    void processEnding();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QCoro::Task<MethodReply> _handleCall(QString method, QVariant arguments);
    void _presentNotification(const QVariantMap &arguments);
    void _showBalloon(const QString &title, const QString &body, const std::optional<QImage> &icon);
    static QCoro::Task<> _considerCloseNotice(QPointer<HostWindow> self);
    void _notifyWindowShown();
    void _onWindowStateChanged(Qt::WindowState state);
    void _addTrayIcon();
    void _updateMenu();
    void _onTrayActivated(int reason);

    QQuickView &m_view;
    platform::StillRunningNoticeFlag &m_noticeFlag;
    EndProcess m_endProcess;
    std::chrono::milliseconds m_shutdownLimit;

    WindowChannelEnd *m_channel = nullptr;
    Shutdown m_shutdown;
    QIcon m_appIcon;
    QSystemTrayIcon *m_tray = nullptr;   // none before the first frame
    QMenu *m_menu = nullptr;
    QAction *m_showAction = nullptr;
    QAction *m_hideAction = nullptr;
    bool m_exiting = false;
    bool m_revealed = false;
    bool m_showPending = false;
    bool m_libraryShutDown = false;
    bool m_ended = false;
    bool m_closeNoticeShown = false;
    bool m_minimized = false;
};

} // namespace orvex::shell
