#pragma once

// The real window over the fakes: OrvexProxyApp loads the compiled layout into
// a QQuickView shown on the display (Xvfb in the tests), and the helpers drive
// it with the mouse and the keyboard like a person would.

#include "app.h"
#include "screens/home_screen.h"
#include "support/fake_services.h"
#include "support/run_task.h"
#include "window_input.h"

#include <QQuickItem>
#include <QQuickView>
#include <QTest>

#include <memory>
#include <stdexcept>

namespace orvex::test {

struct WindowFixture
{
    static constexpr int kWidth = 420;
    static constexpr int kHeight = 700;

    explicit WindowFixture(FakeWorld &world)
        : world(world)
        , app(OrvexProxyAppServices{world.controller(), channel.library(), world.clock,
                                    [this] { return version; },
                                    [this](const QUrl &url) {
                                        opened.append(url);
                                        return true;
                                    },
                                    [this] { ++exitRequests; }})
    {
        view.resize(kWidth, kHeight);
    }

    ~WindowFixture()
    {
        if (app.homeScreen())
            runTask(app.shutdown());
    }

    // Loads and shows the window, then lets the controller's start-up finish.
    void show()
    {
        showDuringStartUp();
        runTask(world.controller().initialize());
        drainEvents(std::chrono::milliseconds(20));
    }

    // Loads and shows the window; the controller's start-up it begins may still run (or be held).
    void showDuringStartUp()
    {
        app.start(view);
        view.show();
        if (!QTest::qWaitForWindowExposed(&view))
            throw std::runtime_error("the window was not shown");
    }

    HomeScreen &home() { return *app.homeScreen(); }

    QQuickItem *item(const QString &name) { return window_input::item(view, name); }
    bool gone(const QString &name) { return window_input::gone(view, name); }
    void click(QQuickItem *target) { window_input::click(view, target); }
    void key(Qt::Key key) { window_input::key(view, key); }
    void type(const QString &text) { window_input::type(view, text); }
    static QQuickItem *findVisible(QQuickItem *parent, const QString &name)
    {
        return window_input::findVisible(parent, name);
    }

    FakeWorld &world;
    WindowChannel channel{QStringLiteral("io.orvexproxy/window")};
    QString version = QStringLiteral("1.8.6");
    QList<QUrl> opened;
    int exitRequests = 0;
    OrvexProxyApp app;
    QQuickView view;
};

} // namespace orvex::test
