#pragma once

#include "channel/window_channel.h"
#include "controllers/app_controller.h"
#include "core/asset_bundle.h"
#include "core/clock.h"

#include <QObject>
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

    // Loads the UI (qrc: QML, Material style, fonts) into `view` and starts the home screen
    // (channel handler, controller listener, initialize() without waiting, ticker).
    // Throws PlainError with the engine's messages when the layout cannot be loaded.
    void start(QQuickView &view);
    // Ends the home screen in order (ticker, channel handler, listener) and
    // awaits the controller's disposal.
    QCoro::Task<> shutdown();

    // The screen shown by start(); none before.
    HomeScreen *homeScreen() const { return m_home.get(); }

private:
    OrvexProxyAppServices m_services;
    ResourceAssetBundle m_assets;
    std::unique_ptr<WindowFrames> m_frames;
    std::unique_ptr<HomeScreen> m_home;
};

} // namespace orvex
