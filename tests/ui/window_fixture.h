#pragma once

// The real window over the fakes: OrvexProxyApp loads the compiled layout into
// a QQuickView shown on the display (Xvfb in the tests), and the helpers drive
// it with the mouse and the keyboard like a person would.

#include "app.h"
#include "screens/home_screen.h"
#include "support/fake_services.h"
#include "support/run_task.h"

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
        app.start(view);
        view.show();
        if (!QTest::qWaitForWindowExposed(&view))
            throw std::runtime_error("the window was not shown");
        runTask(world.controller().initialize());
        drainEvents(std::chrono::milliseconds(20));
    }

    HomeScreen &home() { return *app.homeScreen(); }

    // The visible item with this object name, waiting for it to appear.
    QQuickItem *item(const QString &name)
    {
        QQuickItem *found = nullptr;
        waitUntil([&] {
            found = findVisible(view.contentItem(), name);
            return found != nullptr;
        }, std::chrono::seconds(5));
        return found;
    }

    // Whether no visible item has this name, waiting for a closing popup to go.
    bool gone(const QString &name)
    {
        return waitUntil([&] { return findVisible(view.contentItem(), name) == nullptr; }, std::chrono::seconds(5));
    }

    void click(QQuickItem *target)
    {
        const QPointF centre = target->mapToScene(QPointF(target->width() / 2, target->height() / 2));
        QTest::mouseClick(&view, Qt::LeftButton, Qt::NoModifier, centre.toPoint());
        drainEvents(std::chrono::milliseconds(20));
    }

    void key(Qt::Key key)
    {
        QTest::keyClick(&view, key);
        drainEvents(std::chrono::milliseconds(20));
    }

    void type(const QString &text)
    {
        for (QChar c : text)
            QTest::keyClick(&view, c.toLatin1());
        drainEvents(std::chrono::milliseconds(20));
    }

    static QQuickItem *findVisible(QQuickItem *parent, const QString &name)
    {
        for (QQuickItem *child : parent->childItems()) {
            if (!child->isVisible())
                continue;
            if (child->objectName() == name)
                return child;
            if (QQuickItem *found = findVisible(child, name))
                return found;
        }
        return nullptr;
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
