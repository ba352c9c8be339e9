// The real window driven by the keyboard alone: the way from the terms to a
// connection and back, the menu and About; Tab order as the eye reads the
// window; the focus always visible; the location chooser on arrow keys.
#include "window_fixture.h"

#include "core/errors.h"

#include <QQuickWindow>
#include <QScopeGuard>
#include <QtTest>

using namespace orvex;
using namespace orvex::test;
using namespace std::chrono_literals;

using Shape = std::function<void(FakeWorld &)>;
Q_DECLARE_METATYPE(Shape)

namespace {

QString focusedName(WindowFixture &window)
{
    QQuickItem *focused = window.view.activeFocusItem();
    return focused ? focused->objectName() : QString();
}

// The focused item shows its focus ring.
bool focusVisible(WindowFixture &window)
{
    QQuickItem *focused = window.view.activeFocusItem();
    if (!focused)
        return false;
    // The ring sits inside the item, or beside it in the item's own frame
    // (the terms text's box).
    for (QQuickItem *holder : {focused, focused->parentItem()}) {
        if (holder && WindowFixture::findVisible(holder, QStringLiteral("focus-ring")))
            return true;
    }
    return false;
}

// Tab from the present focus until it comes round again: the names in order,
// starting at the first item that takes Tab.
QStringList tabCycle(WindowFixture &window)
{
    QStringList names;
    for (int step = 0; step < 20; ++step) {
        window.key(Qt::Key_Tab);
        const QString name = focusedName(window);
        if (names.contains(name))
            break;
        names.append(name);
    }
    const qsizetype first = names.indexOf(QStringLiteral("menu-button"));
    return first < 0 ? names : names.mid(first) + names.first(first);
}

void unregisteredWithInviteNeeded(FakeWorld &world)
{
    world.unregistered();
    world.api.registerStep.failOnce(relayFailure(403, QStringLiteral("An invite code is needed.")));
}

} // namespace

class KeyboardTest : public QObject
{
    Q_OBJECT

private slots:
    void termsToConnectionToAboutWithKeysAlone()
    {
        FakeWorld world;
        world.credentials.termsAccepted = false;
        unregisteredWithInviteNeeded(world);
        WindowFixture window(world);
        window.show();

        // A new view hands the focus to its title, for a screen reader to announce.
        QCOMPARE(focusedName(window), QStringLiteral("terms-title"));
        window.key(Qt::Key_Tab);
        QCOMPARE(focusedName(window), QStringLiteral("terms-text"));
        QVERIFY(focusVisible(window));
        window.key(Qt::Key_Tab);
        QCOMPARE(focusedName(window), QStringLiteral("accept-terms"));
        window.key(Qt::Key_Space);
        QVERIFY(window.home().terms()->accepted());
        window.key(Qt::Key_Tab);
        QCOMPARE(focusedName(window), QStringLiteral("accept-and-continue"));
        QVERIFY(focusVisible(window));
        window.key(Qt::Key_Return);

        QVERIFY(waitUntil([&] { return window.home().body() == HomeScreen::Activation; }));
        QVERIFY(waitUntil([&] { return focusedName(window) == QLatin1String("activation-title"); }));
        QVERIFY(focusVisible(window));
        window.key(Qt::Key_Tab);
        QCOMPARE(focusedName(window), QStringLiteral("invite-code"));
        window.type(QStringLiteral("ABCD-1234"));
        window.key(Qt::Key_Return);

        QVERIFY(waitUntil([&] { return window.home().body() == HomeScreen::Ready; }));
        QCOMPARE(world.api.registeredInvite, QStringLiteral("ABCD-1234"));
        QVERIFY(waitUntil([&] { return focusedName(window) == QLatin1String("headline"); }));
        QVERIFY(waitUntil([&] { return window.item(QStringLiteral("main-button"))->isEnabled(); }));
        window.key(Qt::Key_Tab);
        QVERIFY(focusedName(window).startsWith(QLatin1String("location-")));
        window.key(Qt::Key_Tab);
        QCOMPARE(focusedName(window), QStringLiteral("main-button"));
        window.key(Qt::Key_Space);
        QVERIFY(waitUntil([&] { return world.controller().connected() && !world.controller().busy(); }));
        QCOMPARE(focusedName(window), QStringLiteral("main-button"));
        window.key(Qt::Key_Return);
        QVERIFY(waitUntil([&] { return !world.controller().connected() && !world.controller().busy(); }));

        // Past the last control the focus comes round to the header's menu.
        window.key(Qt::Key_Tab);
        QCOMPARE(focusedName(window), QStringLiteral("menu-button"));
        QVERIFY(focusVisible(window));
        window.key(Qt::Key_Return);
        QObject *menu = window.view.rootObject()->findChild<QObject *>(QStringLiteral("menu"));
        QVERIFY(menu);
        QVERIFY(waitUntil([&] { return menu->property("opened").toBool(); }));
        window.key(Qt::Key_Escape);
        QVERIFY(waitUntil([&] { return !menu->property("visible").toBool(); }));
        QCOMPARE(focusedName(window), QStringLiteral("menu-button"));

        window.key(Qt::Key_Space);
        QVERIFY(waitUntil([&] { return menu->property("opened").toBool(); }));
        // Down walks the entries: Stop sharing, the three documents, About.
        window.key(Qt::Key_Down);
        QCOMPARE(focusedName(window), QStringLiteral("menu-1"));
        for (int entry = 0; entry < 4; ++entry)
            window.key(Qt::Key_Down);
        QCOMPARE(focusedName(window), QStringLiteral("menu-5"));
        QVERIFY(focusVisible(window) || window.view.activeFocusItem()->property("highlighted").toBool());
        const int checks = world.log.count("updates.checkForUpdate");
        window.key(Qt::Key_Return);
        QVERIFY(waitUntil([&] { return window.home().about()->isOpen(); }));
        QVERIFY(waitUntil([&] { return focusedName(window) == QLatin1String("about-close"); }));
        QVERIFY(focusVisible(window));
        window.key(Qt::Key_Return);
        QVERIFY(waitUntil([&] { return !window.home().about()->isOpen(); }));
        QCOMPARE(world.log.count("updates.checkForUpdate"), checks);
        QVERIFY(window.gone(QStringLiteral("about-close")));
    }

    // Escape closes a dialog, also when a new view came while it was open:
    // the keyboard stays in the dialog then, and the new view has the focus
    // once the dialog is gone.
    void escapeClosesTheDialogs_data()
    {
        QTest::addColumn<QString>("dialog");
        QTest::addColumn<bool>("viewChanges");
        QTest::newRow("About") << "about" << false;
        QTest::newRow("update offer") << "update" << false;
        QTest::newRow("About, the view changing meanwhile") << "about" << true;
        QTest::newRow("update offer, the view changing meanwhile") << "update" << true;
    }

    void escapeClosesTheDialogs()
    {
        QFETCH(QString, dialog);
        QFETCH(bool, viewChanges);
        FakeWorld world;
        if (dialog == QLatin1String("update"))
            world.updates.offer = sampleUpdate(false);
        WindowFixture window(world);
        window.show();
        if (dialog == QLatin1String("about"))
            window.home().showAbout();
        const QString close = dialog == QLatin1String("about") ? QStringLiteral("about-close")
                                                              : QStringLiteral("update-install");
        QVERIFY(window.item(close));
        QVERIFY(waitUntil([&] { return focusedName(window) == close; }));
        if (viewChanges) {
            world.api.eligibilityStep.failAlways(failure<TimeoutError>(QStringLiteral("No answer")));
            runTask(world.controller().refreshExits());
            QVERIFY(window.item(QStringLiteral("retry-now")));
            QCOMPARE(focusedName(window), close);
        }
        window.key(Qt::Key_Escape);
        QVERIFY(waitUntil([&] { return !window.home().about()->isOpen() && !window.home().updateDialog()->isOpen(); }));
        QVERIFY(window.gone(close));
        if (viewChanges)
            QVERIFY(waitUntil([&] { return focusedName(window) == QLatin1String("relay-offline-title"); }));
    }

    // The first view is made before the window takes the layout in; it has
    // the focus all the same, and Tab goes on from it.
    void firstViewTakesTheFocus()
    {
        FakeWorld world;
        world.credentials.readTokensStep.hold();
        WindowFixture window(world);
        // The held start-up finishes before the window and the world go.
        const auto finishStartUp = qScopeGuard([&] {
            world.credentials.readTokensStep.release();
            runTask(world.controller().initialize());
        });
        window.showDuringStartUp();
        QCOMPARE(window.home().body(), HomeScreen::Checking);
        QVERIFY(waitUntil([&] { return focusedName(window) == QLatin1String("checking-title"); }));
        window.key(Qt::Key_Tab);
        QCOMPARE(focusedName(window), QStringLiteral("menu-button"));
        QVERIFY(focusVisible(window));
    }

    void tabFollowsTheVisualOrder_data()
    {
        QTest::addColumn<Shape>("shape");
        QTest::addColumn<QStringList>("order");
        QTest::newRow("terms") << Shape([](FakeWorld &world) {
            world.credentials.termsAccepted = false;
        }) << QStringList{"menu-button", "terms-title", "terms-text", "accept-terms", "exit"};
        QTest::newRow("activation") << Shape(unregisteredWithInviteNeeded)
                                    << QStringList{"menu-button", "activation-title", "invite-code", "activate"};
        QTest::newRow("ready") << Shape([](FakeWorld &) {})
                               << QStringList{"menu-button", "headline", "location-random-2", "main-button"};
        QTest::newRow("ready with an error") << Shape([](FakeWorld &world) {
            world.preferences.stored = AppPreferences{QString(), true};
            world.runtime.startClientStep.failAlways(failure<StateError>(QStringLiteral("Port in use.")));
        }) << QStringList{"menu-button", "error-alert-dismiss", "headline", "location-random-2", "main-button"};
        QTest::newRow("relay offline") << Shape([](FakeWorld &world) {
            world.api.eligibilityStep.failAlways(failure<TimeoutError>(QStringLiteral("No answer")));
        }) << QStringList{"menu-button", "relay-offline-title", "retry-now", "technical-details"};
        QTest::newRow("update required") << Shape([](FakeWorld &world) {
            world.updates.offer = sampleUpdate(true);
        }) << QStringList{"menu-button", "update-required-title", "update-button"};
        QTest::newRow("blocked network") << Shape([](FakeWorld &world) {
            world.api.eligibility = refusedNetwork();
        }) << QStringList{"menu-button", "blocked-network-title", "check-network"};
    }

    void tabFollowsTheVisualOrder()
    {
        QFETCH(Shape, shape);
        QFETCH(QStringList, order);
        FakeWorld world;
        shape(world);
        WindowFixture window(world);
        window.show();
        drainEvents(50ms);
        const QStringList cycle = tabCycle(window);
        QCOMPARE(cycle, order);

        // Each next stop lies below the last, or on its row to the right.
        QPointF previous(-1, -1);
        for (const QString &name : cycle) {
            QQuickItem *stop = window.item(name);
            QVERIFY(stop);
            const QPointF at = stop->mapToScene(QPointF(0, 0));
            QVERIFY2(at.y() > previous.y() || (at.y() == previous.y() && at.x() > previous.x()), qPrintable(name));
            previous = at;
        }
    }

    void focusRingShowsOnlyWhileTheKeyboardIsUsed()
    {
        FakeWorld world;
        WindowFixture window(world);
        window.show();
        QQuickItem *button = window.item(QStringLiteral("main-button"));
        QVERIFY(button);
        window.click(button);   // connects, and takes the focus by the mouse
        QVERIFY(waitUntil([&] { return world.controller().connected() && !world.controller().busy(); }));
        QVERIFY(button->hasActiveFocus());
        QVERIFY(!focusVisible(window));

        window.key(Qt::Key_Tab);
        window.key(Qt::Key_Backtab);
        QVERIFY(button->hasActiveFocus());
        QVERIFY(focusVisible(window));
        // Drawn in the ring's colour right against the button as it is seen,
        // above and below: the style draws it inside the item's own bounds.
        const QImage shot = window.view.grabWindow();
        const auto *drawn = button->property("background").value<QQuickItem *>();
        QVERIFY(drawn);
        const QPoint top = drawn->mapToScene(QPointF(drawn->width() / 2, 0)).toPoint();
        const QPoint bottom = drawn->mapToScene(QPointF(drawn->width() / 2, drawn->height())).toPoint();
        const QColor ring(0x33, 0x41, 0x55);
        QCOMPARE(shot.pixelColor(top - QPoint(0, 1)), ring);
        QCOMPARE(shot.pixelColor(bottom), ring);
    }

    void arrowsChooseTheLocationAndKeepTheFocus()
    {
        FakeWorld world;
        WindowFixture window(world);
        window.show();
        QVERIFY(window.item(QStringLiteral("location-random-2")));
        QCOMPARE(focusedName(window), QStringLiteral("headline"));
        window.key(Qt::Key_Tab);
        QCOMPARE(focusedName(window), QStringLiteral("location-random-2"));
        window.key(Qt::Key_Down);
        // "France — Paris" follows Random; the chooser is made afresh for the new value.
        const QString paris = locationKey(QStringLiteral("FR"), QStringLiteral("Paris"));
        QVERIFY(waitUntil([&] { return world.controller().selectedLocationKey() == paris; }));
        QVERIFY(waitUntil([&] { return focusedName(window) == QStringLiteral("location-") + paris + QStringLiteral("-2"); }));
        QVERIFY(focusVisible(window));
        window.key(Qt::Key_Up);
        QVERIFY(waitUntil([&] { return world.controller().selectedLocationKey() == kRandomLocationKey; }));
    }
};

QTEST_MAIN(KeyboardTest)
#include "test_keyboard.moc"
