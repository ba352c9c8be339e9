#include "host_window.h"

#include "platform/window_placement.h"
#include "platform/window_theme.h"

#include <QAction>
#include <QCloseEvent>
#include <QEventLoop>
#include <QGuiApplication>
#include <QMenu>
#include <QPixmap>
#include <QQuickView>
#include <QSystemTrayIcon>
#include <QTimer>

#include <memory>

namespace orvex::shell {

const QString HostWindow::kTitle = QStringLiteral("OrvexProxy VPN");

namespace {

const QString kNoticeTitle = QStringLiteral("OrvexProxy VPN is still running");
const QString kNoticeText = QStringLiteral("Right-click the tray icon to show the window or exit.");

QIcon applicationIcon()
{
    QIcon icon;
    for (int size : {16, 24, 32, 48, 64, 128, 256})
        icon.addFile(QStringLiteral(":/shell/icons/orvexproxy-%1.png").arg(size), QSize(size, size));
    return icon;
}

} // namespace

HostWindow::HostWindow(QQuickView &view, platform::StillRunningNoticeFlag &noticeFlag, EndProcess endProcess,
                       std::chrono::milliseconds shutdownLimit, QObject *parent)
    : QObject(parent)
    , m_view(view)
    , m_noticeFlag(noticeFlag)
    , m_endProcess(std::move(endProcess))
    , m_shutdownLimit(shutdownLimit)
    , m_appIcon(applicationIcon())
{
    m_view.setTitle(kTitle);
    m_view.setIcon(m_appIcon);
    // A frame that can be neither resized nor maximised.
    m_view.setFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint
                    | Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint);
    // The outer rectangle, frame included, is the window's fixed place and size.
    platform::placeFixedFrame(m_view, {kOriginX, kOriginY, kWidth, kHeight});
    m_view.setResizeMode(QQuickView::SizeRootObjectToView);
    m_view.installEventFilter(this);
    connect(&m_view, &QWindow::visibleChanged, this, &HostWindow::_updateMenu);
    connect(&m_view, &QWindow::windowStateChanged, this, &HostWindow::_onWindowStateChanged);

    m_menu = new QMenu();
    QAction *updates = m_menu->addAction(QStringLiteral("Check for Updates"));
    m_menu->addSeparator();
    m_showAction = m_menu->addAction(QStringLiteral("Show Window"));
    m_hideAction = m_menu->addAction(QStringLiteral("Hide to Tray"));
    m_menu->addSeparator();
    QAction *exit = m_menu->addAction(QStringLiteral("Exit"));
    connect(updates, &QAction::triggered, this, &HostWindow::checkForUpdates);
    connect(m_showAction, &QAction::triggered, this, &HostWindow::restoreFromTray);
    connect(m_hideAction, &QAction::triggered, this, &HostWindow::hideToTray);
    connect(exit, &QAction::triggered, this, &HostWindow::exitForGood);
    connect(m_menu, &QMenu::aboutToShow, this, &HostWindow::_updateMenu);
    _updateMenu();
}

HostWindow::~HostWindow()
{
    m_view.removeEventFilter(this);
    if (m_channel != nullptr)
        m_channel->setMethodCallHandler({});
    // The icon goes before the menu it shows.
    delete m_tray;
    delete m_menu;
}

void HostWindow::attachLibrary(WindowChannelEnd &channel, Shutdown shutdown)
{
    m_channel = &channel;
    m_shutdown = std::move(shutdown);
    m_channel->setMethodCallHandler(
        [this](QString method, QVariant arguments) { return _handleCall(std::move(method), std::move(arguments)); });
}

void HostWindow::reveal()
{
    if (m_exiting)
        return;
    m_revealed = true;
    platform::followAppTheme(m_view);
    // The window appears with the UI's first frame, never as an empty frame.
    m_view.setOpacity(0.0);
    auto connection = std::make_shared<QMetaObject::Connection>();
    *connection = connect(&m_view, &QQuickWindow::frameSwapped, this, [this, connection] {
        disconnect(*connection);
        m_view.setOpacity(1.0);
        _addTrayIcon();
    });
    m_view.show();
    if (m_showPending) {
        m_view.raise();
        m_view.requestActivate();
    }
}

void HostWindow::restoreFromTray()
{
    if (m_exiting)
        return;
    // Before the UI is there the window stays hidden; reveal() brings it up.
    if (!m_revealed) {
        m_showPending = true;
        return;
    }
    if (m_view.windowStates() & Qt::WindowMinimized)
        m_view.showNormal();
    else
        m_view.show();
    m_view.raise();
    m_view.requestActivate();
}

void HostWindow::hideToTray()
{
    // Hidden before its first frame, the window still has its way back.
    _addTrayIcon();
    m_view.hide();
}

void HostWindow::checkForUpdates()
{
    restoreFromTray();
    if (m_channel != nullptr)
        m_channel->send(QStringLiteral("checkForUpdates"));
}

void HostWindow::exitForGood()
{
    if (m_exiting)
        return;
    m_exiting = true;
    if (m_tray != nullptr)
        m_tray->hide();
    m_view.hide();

    // Whichever comes first, the library's end or the limit, ends the process once.
    auto finish = [self = QPointer<HostWindow>(this), endProcess = m_endProcess] {
        if (!self || self->m_ended)
            return;
        self->m_ended = true;
        emit self->processEnding();
        endProcess(0);
    };
    QTimer::singleShot(m_shutdownLimit, this, finish);
    if (!m_shutdown) {
        m_libraryShutDown = true;
        finish();
        return;
    }
    [](QPointer<HostWindow> self, Shutdown shutdown, std::function<void()> finish) -> QCoro::Task<> {
        try {
            co_await shutdown();
        } catch (...) {
            // The process ends either way; the library has no one left to tell.
        }
        if (self)
            self->m_libraryShutDown = true;
        finish();
    }(this, m_shutdown, finish);
}

void HostWindow::endWithTheSession()
{
    QEventLoop hold;
    QTimer::singleShot(m_shutdownLimit + std::chrono::seconds(1), &hold, &QEventLoop::quit);
    connect(this, &HostWindow::processEnding, &hold, &QEventLoop::quit);
    exitForGood();
    if (!m_ended)
        hold.exec();
}

bool HostWindow::trayIconAdded() const
{
    return m_tray != nullptr && m_tray->isVisible() && QSystemTrayIcon::isSystemTrayAvailable();
}

bool HostWindow::eventFilter(QObject *watched, QEvent *event)
{
    if (watched != &m_view)
        return false;
    switch (event->type()) {
    case QEvent::Close:
        if (m_exiting)
            return false;
        event->ignore();
        hideToTray();
        if (trayIconAdded() && !m_closeNoticeShown)
            _considerCloseNotice(this);
        return true;
    case QEvent::Show:
        _notifyWindowShown();
        return false;
    default:
        return false;
    }
}

QCoro::Task<MethodReply> HostWindow::_handleCall(QString method, QVariant arguments)
{
    if (method != QLatin1String("showNotification"))
        co_return MethodReply::notImplemented();
    if (arguments.typeId() != QMetaType::QVariantMap)
        co_return MethodReply::error(QStringLiteral("bad-arguments"), QStringLiteral("Expected a map of arguments."));
    _presentNotification(arguments.toMap());
    co_return MethodReply::success();
}

void HostWindow::_presentNotification(const QVariantMap &arguments)
{
    // A notice that comes before the window's first frame brings the icon along.
    _addTrayIcon();
    if (!trayIconAdded())
        return;
    const Balloon balloon = balloonFromArguments(arguments);
    _showBalloon(balloon.title, balloon.body, balloon.icon);
}

void HostWindow::_showBalloon(const QString &title, const QString &body, const std::optional<QImage> &icon)
{
    // The tray keeps its own copy of the picture until the next balloon.
    if (icon)
        m_tray->showMessage(title, body, QIcon(QPixmap::fromImage(*icon)));
    else
        m_tray->showMessage(title, body, QSystemTrayIcon::Information);
    emit balloonShown(title, body, icon.value_or(QImage()));
}

QCoro::Task<> HostWindow::_considerCloseNotice(QPointer<HostWindow> self)
{
    self->m_closeNoticeShown = true;
    const std::optional<quint32> shown = co_await self->m_noticeFlag.read();
    // An exit that came during the read shows no balloon, so none is recorded.
    if (!self || self->m_exiting)
        co_return;
    if (shown && *shown != 0)
        co_return;
    // A failed write still shows the notice; a later run shows it again.
    co_await self->m_noticeFlag.write(1);
    if (!self || self->m_exiting)
        co_return;
    self->_showBalloon(kNoticeTitle, kNoticeText, std::nullopt);
}

void HostWindow::_notifyWindowShown()
{
    if (m_channel != nullptr)
        m_channel->send(QStringLiteral("windowShown"));
}

void HostWindow::_onWindowStateChanged(Qt::WindowState state)
{
    if (state == Qt::WindowMinimized) {
        m_minimized = true;
        // A window started minimised draws no frame, and the tray is then the
        // only way to its menu.
        _addTrayIcon();
    } else if (m_minimized) {
        m_minimized = false;
        _notifyWindowShown();
    }
}

void HostWindow::_addTrayIcon()
{
    // Once, and never after the exit began. Asking the session for its tray
    // takes a while, so it comes after the window's first frame.
    if (m_tray != nullptr || m_exiting)
        return;
    m_tray = new QSystemTrayIcon(m_appIcon, this);
    m_tray->setToolTip(kTitle);
    m_tray->setContextMenu(m_menu);
    connect(m_tray, &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason reason) { _onTrayActivated(int(reason)); });
    m_tray->show();
}

void HostWindow::_updateMenu()
{
    const bool visible = m_view.isVisible();
    m_showAction->setEnabled(!visible);
    m_hideAction->setEnabled(visible);
}

void HostWindow::_onTrayActivated(int reason)
{
    if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick)
        restoreFromTray();
}

} // namespace orvex::shell
