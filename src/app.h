#pragma once

#include "channel/window_channel.h"
#include "controllers/app_controller.h"
#include "core/asset_bundle.h"
#include "core/clock.h"

#include <QObject>
#include <QPointer>
#include <QQuickView>
#include <QString>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>

namespace orvex {

class HomeScreen;
class WindowFrames;

struct OrvexProxyAppServices
{
    AppController &controller;
    WindowChannelEnd &channel;                    // the library's end of io.orvexproxy/window
    Clock &clock;                                 // drives the one-second ticker
    std::function<QString()> installedVersion;    // for About ("Version " + it)
    std::function<bool(const QUrl &)> openUrl;    // default browser; false when it could not open
    std::function<void()> requestExit;            // ends the application for good (terms view "Exit")
};

// The root UI object: the window's frame, theme and fonts around the home screen.
class OrvexProxyApp : public QObject
{
    Q_OBJECT

public:
    static constexpr char kTitle[] = "OrvexProxy VPN";
    static constexpr char kRootUrl[] = "qrc:/qt/qml/OrvexProxy/Main.qml";

    explicit OrvexProxyApp(OrvexProxyAppServices services, QObject *parent = nullptr);
    ~OrvexProxyApp() override;

    // Loads the UI (qrc: QML, Material style, fonts) into `view`. The home
    // screen starts (channel handler, controller listener, initialize()
    // without waiting, ticker) when the view is first exposed, so nothing
    // reads, starts or connects before the window is on screen.
    // Throws PlainError with the engine's messages when the layout cannot be loaded.
    void start(QQuickView &view);
    // Ends the home screen in order (ticker, channel handler, listener) and
    // awaits the controller's disposal; a screen not yet started never starts.
    QCoro::Task<> shutdown();

    // The screen loaded by start(); none before.
    HomeScreen *homeScreen() const { return m_home.get(); }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    OrvexProxyAppServices m_services;
    ResourceAssetBundle m_assets;
    std::unique_ptr<WindowFrames> m_frames;
    std::unique_ptr<HomeScreen> m_home;
    // The view whose first exposure starts the home screen; none once it has.
    QPointer<QQuickView> m_view;
    bool m_ended = false;
};

} // namespace orvex
