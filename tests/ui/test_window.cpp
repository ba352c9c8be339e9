// The real window under Xvfb, driven with mouse and keys: onboarding, the
// connected card, the menu, About and the update dialog during installation.
#include "window_fixture.h"

#include "core/errors.h"

#include <QAccessible>
#include <QColor>
#include <QFontMetricsF>
#include <QQuickItem>
#include <QScopeGuard>
#include <QTcpServer>
#include <QtTest>

#include <cmath>

using namespace orvex;
using namespace orvex::test;
using namespace std::chrono_literals;

namespace {

// A null item gives an empty string, so comparing the text of an item that was not found fails the
// check instead of crashing.
QString textOf(QQuickItem *item)
{
    return item ? item->property("text").toString() : QString();
}

// A popup placed at a half pixel draws ragged edges.
bool onWholePixels(const QObject *popup)
{
    // Both coordinates are read as reals. The popup passes only when each one equals its own
    // rounded value.
    const qreal x = popup->property("x").toReal();
    const qreal y = popup->property("y").toReal();
    return x == std::round(x) && y == std::round(y);
}

// The visible item with this object name (any, when empty) that shows exactly this text.
QQuickItem *findShowing(QQuickItem *parent, const QString &name, const QString &text)
{
    // The search is depth-first in child order and returns the first match. An invisible child is
    // skipped together with its whole subtree, so hidden text is never found.
    for (QQuickItem *child : parent->childItems()) {
        if (!child->isVisible())
            continue;
        // An empty name matches any item, and the text must match exactly.
        if ((name.isEmpty() || child->objectName() == name) && textOf(child) == text)
            return child;
        if (QQuickItem *found = findShowing(child, name, text))
            return found;
    }
    return nullptr;
}

// Every visible item with this object name, in the order they are laid out.
QList<QQuickItem *> allShowing(QQuickItem *parent, const QString &name)
{
    // Each match is added before the matches among its descendants. Invisible subtrees are left
    // out, as in findShowing.
    QList<QQuickItem *> found;
    for (QQuickItem *child : parent->childItems()) {
        if (!child->isVisible())
            continue;
        if (child->objectName() == name)
            found.append(child);
        found.append(allShowing(child, name));
    }
    return found;
}

} // namespace

class WindowTest : public QObject
{
    Q_OBJECT

private slots:
    // The accept button must ignore clicks until the box is ticked. After that it must record an
    // accepted terms version and move the home screen to Ready.
    void tickTheBoxAndAccept()
    {
        FakeWorld world;
        world.credentials.termsAccepted = false;
        WindowFixture window(world);
        window.show();
        QCOMPARE(window.home().body(), HomeScreen::Terms);

        QQuickItem *accept = window.item(QStringLiteral("accept-and-continue"));
        QVERIFY(accept);
        QCOMPARE(textOf(accept), QStringLiteral("Accept and continue"));
        QVERIFY(!accept->isEnabled());
        window.click(accept);
        // An empty version shows that the click on the disabled button recorded nothing.
        QVERIFY(world.credentials.acceptedTermsVersion.isEmpty());

        window.click(window.item(QStringLiteral("accept-terms")));
        QVERIFY(accept->isEnabled());
        window.click(accept);
        QVERIFY(waitUntil([&] { return window.home().body() == HomeScreen::Ready; }));
        // The version is only checked for being non-empty, not for its value.
        QVERIFY(!world.credentials.acceptedTermsVersion.isEmpty());
        QVERIFY(window.item(QStringLiteral("main-button")));
    }

    void spaceTicksTheBoxFromTheKeyboard()
    {
        FakeWorld world;
        world.credentials.termsAccepted = false;
        WindowFixture window(world);
        window.show();
        QQuickItem *box = window.item(QStringLiteral("accept-terms"));
        QVERIFY(box);
        // The view's title has the focus; the terms text, then the box follow.
        window.key(Qt::Key_Tab);
        window.key(Qt::Key_Tab);
        QVERIFY(box->hasActiveFocus());
        window.key(Qt::Key_Space);
        QVERIFY(window.home().terms()->accepted());
        // Once the box is ticked, one more Tab followed by Return finishes the terms and reaches
        // Ready.
        window.key(Qt::Key_Tab);
        window.key(Qt::Key_Return);
        QVERIFY(waitUntil([&] { return window.home().body() == HomeScreen::Ready; }));
    }

    void enterTicksTheBoxFromTheKeyboard_data()
    {
        QTest::addColumn<Qt::Key>("enter");
        QTest::newRow("Return") << Qt::Key_Return;
        QTest::newRow("keypad Enter") << Qt::Key_Enter;
    }

    // Both Return and keypad Enter toggle the box. The second press unticks it, so the key flips
    // the state rather than only setting it.
    void enterTicksTheBoxFromTheKeyboard()
    {
        QFETCH(Qt::Key, enter);
        FakeWorld world;
        world.credentials.termsAccepted = false;
        WindowFixture window(world);
        window.show();
        QQuickItem *box = window.item(QStringLiteral("accept-terms"));
        QVERIFY(box);
        window.key(Qt::Key_Tab);
        window.key(Qt::Key_Tab);
        QVERIFY(box->hasActiveFocus());
        window.key(enter);
        QVERIFY(window.home().terms()->accepted());
        // Ticking the box by key also enables the accept button, just as a click does.
        QVERIFY(window.item(QStringLiteral("accept-and-continue"))->isEnabled());
        window.key(enter);
        QVERIFY(!window.home().terms()->accepted());
    }

    void enterInTheInviteFieldActivates()
    {
        FakeWorld world;
        world.unregistered();
        // The first registration fails with this StateError, which puts the home screen on
        // Activation. The registration that follows carries the typed invite.
        world.api.registerStep.failOnce(failure<StateError>(QStringLiteral("Invitation needed.")));
        WindowFixture window(world);
        window.show();
        QCOMPARE(window.home().body(), HomeScreen::Activation);

        QQuickItem *field = window.item(QStringLiteral("invite-code"));
        QVERIFY(field);
        window.click(field);
        window.type(QStringLiteral("ABCD-1234"));
        // Return in the field submits the code without a click on a button.
        window.key(Qt::Key_Return);
        QVERIFY(waitUntil([&] { return window.home().body() == HomeScreen::Ready; }));
        QCOMPARE(world.api.registeredInvite, QStringLiteral("ABCD-1234"));
    }

    void connectedCardShowsPlaceTimeAndDisconnect()
    {
        FakeWorld world;
        // These stored preferences make the window start connected, as the check below confirms.
        world.preferences.stored = AppPreferences{QString(), true};
        WindowFixture window(world);
        window.show();
        QVERIFY(world.controller().connected());

        // The headline shows the label of the location the controller reports as connected.
        QCOMPARE(textOf(window.item(QStringLiteral("headline"))), world.controller().connectedLocation()->label);
        QCOMPARE(textOf(window.item(QStringLiteral("running-time"))), QStringLiteral("00:00:00"));
        // Advancing the fake clock by 65 s reads as 00:01:05, in hours:minutes:seconds.
        world.clock.advance(65s);
        QCOMPARE(textOf(window.item(QStringLiteral("running-time"))), QStringLiteral("00:01:05"));
        QQuickItem *button = window.item(QStringLiteral("main-button"));
        QCOMPARE(textOf(button), QStringLiteral("Disconnect"));

        window.click(button);
        QVERIFY(waitUntil([&] { return !world.controller().connected(); }));
        QCOMPARE(textOf(button), QStringLiteral("Connect"));
        // After disconnecting, the running time leaves the card entirely rather than stopping.
        QVERIFY(window.gone(QStringLiteral("running-time")));
    }

    // Each second's text changes inside a box of fixed width, so the row it
    // stands in is not laid out again (Quicksand's digits differ in width).
    void runningTimeLeavesItsRowAlone()
    {
        FakeWorld world;
        world.preferences.stored = AppPreferences{QString(), true};
        WindowFixture window(world);
        window.show();
        QQuickItem *slot = window.item(QStringLiteral("running-time"));
        // Walks up from the text to the ancestor whose parent is a RowLayout, which is the box the
        // row lays out. If there is no such ancestor the walk stops at the root, and the check
        // below fails.
        while (slot->parentItem() != nullptr && !slot->parentItem()->inherits("QQuickRowLayout"))
            slot = slot->parentItem();
        QVERIFY(slot->parentItem() != nullptr);

        // Counts every change of the box's implicit width, which would make the row lay itself out
        // again.
        QSignalSpy widths(slot, &QQuickItem::implicitWidthChanged);
        world.clock.advance(11s);
        QCOMPARE(textOf(window.item(QStringLiteral("running-time"))), QStringLiteral("00:00:11"));
        // Eleven one-second ticks changed the text but never the box's width.
        QCOMPARE(widths.count(), 0);

        // Past 99 hours the box grows with the third digit of the hours.
        world.clock.setForward(200h);
        world.clock.advance(1s);
        QQuickItem *text = window.item(QStringLiteral("running-time"));
        QCOMPARE(textOf(text), QStringLiteral("200:00:12"));
        // With three hour digits, the box must be at least as wide as the text it holds.
        QVERIFY(slot->implicitWidth() >= text->implicitWidth());
    }

    // Hidden to the tray, the window runs no ticker; shown again, its first
    // frame carries the running time of now.
    void hiddenWindowStopsTheTicker()
    {
        FakeWorld world;
        world.preferences.stored = AppPreferences{QString(), true};
        WindowFixture window(world);
        window.show();
        QVERIFY(world.controller().connected());
        // Counts the fake clock's periodic timers, so the ticker's share can be seen to come and
        // go.
        const int periodics = world.clock.periodicCount();

        window.view.hide();
        // Hiding the window removes exactly one periodic timer.
        QCOMPARE(world.clock.periodicCount(), periodics - 1);
        world.clock.advance(65s);
        window.view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window.view));
        QCOMPARE(world.clock.periodicCount(), periodics);
        // The 65 s that passed while hidden show at once, without waiting for a tick.
        QCOMPARE(textOf(window.item(QStringLiteral("running-time"))), QStringLiteral("00:01:05"));
    }

    // A busy indicator turns only while it can be seen: hidden in the tray,
    // the relay's retry spinner stands still; back on screen it turns again.
    void spinnerStopsWhileHidden()
    {
        FakeWorld world;
        // Every eligibility check times out, so the relay pill shows offline.
        world.api.eligibilityStep.failAlways(failure<TimeoutError>(QStringLiteral("No answer")));
        WindowFixture window(world);
        window.show();
        QCOMPARE(window.home().body(), HomeScreen::RelayOffline);
        // Holding the step keeps the retry below pending, so the spinner stays on screen.
        world.api.eligibilityStep.hold();
        // The retry ends before the window and the controller do.
        const auto retryEnds = qScopeGuard([&] {
            world.api.eligibilityStep.release();
            waitUntil([&] { return !world.controller().refreshing(); });
        });
        window.home().status()->retryRelay();
        QQuickItem *spinner = nullptr;
        // The spinner appears only after the retry starts, so the test polls for it by type.
        QVERIFY(waitUntil([&] {
            spinner = window_input::findVisibleWhere(
                window.view.contentItem(), [](QQuickItem *item) { return item->inherits("QQuickBusyIndicator"); });
            return spinner != nullptr;
        }));
        // The spinner runs while the window is shown.
        QVERIFY(spinner->property("running").toBool());

        window.view.hide();
        // Hiding the window stops the same spinner item; it is not destroyed.
        QVERIFY(!spinner->property("running").toBool());
        window.view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window.view));
        QVERIFY(spinner->property("running").toBool());
    }

    // Where the desktop's proxy setting is not switched, the card does not
    // claim that the desktop uses the connection, and the addresses to set
    // by hand stand below it.
    void proxySetByHandShowsTheAddresses_data()
    {
        // switched sets whether the desktop's proxy setting follows the connection. pill is the
        // connection pill's expected text, and addresses are the rows expected on the hand-setup
        // card.
        QTest::addColumn<bool>("switched");
        QTest::addColumn<QString>("pill");
        QTest::addColumn<QStringList>("addresses");
        QTest::newRow("desktop switched") << true << "Connected" << QStringList();
        QTest::newRow("set by hand") << false << "Proxy ready"
                                     << QStringList{"HTTP and HTTPS proxy: 127.0.0.1:1081", "SOCKS5 proxy: 127.0.0.1:1080"};
    }

    void proxySetByHandShowsTheAddresses()
    {
        QFETCH(bool, switched);
        QFETCH(QString, pill);
        QFETCH(QStringList, addresses);
        FakeWorld world;
        world.runtime.desktopProxySwitched = switched;
        world.preferences.stored = AppPreferences{QString(), true};
        WindowFixture window(world);
        window.show();
        QVERIFY(world.controller().connected());

        QCOMPARE(textOf(window.item(QStringLiteral("connection-pill"))), pill);
        QQuickItem *card = WindowFixture::findVisible(window.view.contentItem(), QStringLiteral("proxy-by-hand"));
        // The hand-setup card is present only when the desktop is not switched.
        QCOMPARE(card != nullptr, !switched);
        QStringList shown;
        if (card) {
            QVERIFY(findShowing(card, QString(), QStringLiteral("Set the proxy by hand")));
            // Each address row is joined as label, ": " and value, in layout order, to compare
            // with the expected strings.
            for (QQuickItem *row : allShowing(card, QStringLiteral("proxy-by-hand-address")))
                shown.append(row->property("label").toString() + QStringLiteral(": ") + row->property("value").toString());
        }
        // When the desktop is switched there is no card, so the list stays empty and matches the
        // row's empty list.
        QCOMPARE(shown, addresses);
    }

    // Rows cover a country code that has a flag picture and one that has none.
    void networkCardShowsTheRoundedFlag_data()
    {
        QTest::addColumn<QString>("countryCode");
        QTest::addColumn<bool>("shown");
        QTest::newRow("shipped flag") << "DE" << true;
        QTest::newRow("no picture for the code") << "XQ" << false;
    }

    void networkCardShowsTheRoundedFlag()
    {
        QFETCH(QString, countryCode);
        QFETCH(bool, shown);
        FakeWorld world;
        // Both network records get the same code and country, so the card shows the flag whichever
        // record it reads.
        for (NetworkEligibility *network : {&world.api.eligibility, &world.api.ownNetwork}) {
            network->countryCode = countryCode;
            network->country = QStringLiteral("Germany");
        }
        WindowFixture window(world);
        window.show();
        QVERIFY(window.item(QStringLiteral("main-button")));
        QQuickItem *flag = WindowFixture::findVisible(window.view.contentItem(), QStringLiteral("country-flag"));
        // With no picture for the code, no flag item is shown at all.
        QCOMPARE(flag != nullptr, shown);
        if (!shown)
            return;
        QCOMPARE(flag->size(), QSizeF(48, 32));
        QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(flag);
        QVERIFY(accessible);
        // The flag is announced as a picture named after the country.
        QCOMPARE(accessible->role(), QAccessible::Graphic);
        QCOMPARE(accessible->text(QAccessible::Name), QStringLiteral("Flag of Germany"));

        // Black, red and gold bands. Inside the border, the picture's own
        // corner is cut away along the border's curve: the pixels there show
        // mostly the light card and border, not the black band.
        const QImage shot = window.view.grabWindow();
        // The flag's top-left corner in scene coordinates is where the pixel checks in the grabbed
        // image start.
        const QPoint origin = flag->mapToScene(QPointF(0, 0)).toPoint();
        // Three pixels right at the corner must be light, which shows that the black top band is
        // clipped along the rounded border.
        for (const QPoint inCorner : {QPoint(1, 1), QPoint(2, 1), QPoint(1, 2)}) {
            const QColor colour = shot.pixelColor(origin + inCorner);
            QVERIFY2(colour.lightness() > 120, qPrintable(colour.name()));
        }
        // Mid-width near the top lies in the black band, and mid-height lies in the red band.
        const QColor band = shot.pixelColor(origin + QPoint(24, 3));
        QVERIFY2(band.lightness() < 40, qPrintable(band.name()));
        const QColor centre = shot.pixelColor(origin + QPoint(24, 16));
        QVERIFY2(centre.red() > 180 && centre.green() < 60 && centre.blue() < 60, qPrintable(centre.name()));
    }

    void menuListsTheEntriesAndOpensAbout()
    {
        FakeWorld world;
        WindowFixture window(world);
        window.show();
        QVERIFY(world.controller().sharing());

        // Menu entries are named menu-0 to menu-5. Indices with no visible entry are skipped, so
        // the list holds only the five entries shown.
        window.click(window.item(QStringLiteral("menu-button")));
        QStringList labels;
        for (int action = 0; action <= 5; ++action) {
            if (QQuickItem *entry = WindowFixture::findVisible(window.view.contentItem(), QStringLiteral("menu-%1").arg(action)))
                labels.append(textOf(entry));
        }
        // While sharing, "Stop sharing" is listed first.
        QCOMPARE(labels, (QStringList{"Stop sharing", "Terms of Use", "Privacy Policy", "Disclaimer", "About OrvexProxy"}));

        window.click(window.item(QStringLiteral("menu-5")));
        QQuickItem *version = window.item(QStringLiteral("about-version"));
        QVERIFY(version);
        // The version number is set in bold through rich text in the label.
        QCOMPARE(version->property("text").toString(), QStringLiteral("Version <b>1.8.6</b>"));
        QObject *dialog = window.view.rootObject()->findChild<QObject *>(QStringLiteral("about-dialog"));
        QVERIFY(dialog);
        QVERIFY(onWholePixels(dialog));
        window.click(window.item(QStringLiteral("about-close")));
        // The test waits for the About model to close, then for its version label to leave the
        // screen.
        QVERIFY(waitUntil([&] { return !window.home().about()->isOpen(); }));
        QVERIFY(window.gone(QStringLiteral("about-version")));
    }

    // The relay pill is white with a grey border unless the relay is offline;
    // the connection pill keeps its tint.
    void pillsTakeTheirTonesColours_data()
    {
        // state chooses how the world is set up. pill is the object name of the pill, label is its
        // text, and fill and border are the expected colours.
        QTest::addColumn<QString>("state");
        QTest::addColumn<QString>("pill");
        QTest::addColumn<QString>("label");
        QTest::addColumn<QColor>("fill");
        QTest::addColumn<QColor>("border");
        const QColor white(0xFF, 0xFF, 0xFF);
        const QColor grey(0xD1, 0xD5, 0xDB);
        QTest::newRow("relay checking") << "checking" << "relay-pill" << "Checking" << white << grey;
        QTest::newRow("relay offline") << "offline" << "relay-pill" << "Offline" << QColor(0xFE, 0xF3, 0xC7)
                                       << QColor(0xB4, 0x53, 0x09);
        QTest::newRow("relay available") << "sharing" << "relay-pill" << "Available" << white << grey;
        QTest::newRow("relay ready") << "not sharing" << "relay-pill" << "Ready" << white << grey;
        // For the connection pill, border and fill are the same colour, which is what a pill
        // without a border is expected to draw.
        QTest::newRow("not connected") << "sharing" << "connection-pill" << "Not connected"
                                       << QColor(0xF3, 0xF4, 0xF6) << QColor(0xF3, 0xF4, 0xF6);
        QTest::newRow("connected") << "connected" << "connection-pill" << "Connected" << QColor(0xDC, 0xFC, 0xE7)
                                   << QColor(0xDC, 0xFC, 0xE7);
    }

    void pillsTakeTheirTonesColours()
    {
        QFETCH(QString, state);
        QFETCH(QString, pill);
        QFETCH(QString, label);
        QFETCH(QColor, fill);
        QFETCH(QColor, border);
        FakeWorld world;
        // Each state is set up in its own way. Holding the token read keeps start-up in checking.
        // A timed-out eligibility check makes the relay offline. A contributor that does not come
        // up makes it ready but not sharing. Stored preferences make it connected. The "sharing"
        // rows use the world as it comes.
        if (state == QLatin1String("checking"))
            world.credentials.readTokensStep.hold();
        else if (state == QLatin1String("offline"))
            world.api.eligibilityStep.failAlways(failure<TimeoutError>(QStringLiteral("No answer")));
        else if (state == QLatin1String("not sharing"))
            world.runtime.contributorComesUp = false;
        else if (state == QLatin1String("connected"))
            world.preferences.stored = AppPreferences{QString(), true};
        WindowFixture window(world);
        // A held start-up finishes before the window and the world go, also
        // when a check below fails.
        const auto finishStartUp = qScopeGuard([&] {
            world.credentials.readTokensStep.release();
            runTask(world.controller().initialize());
        });
        // The window is shown before start-up finishes. In the checking state, initialize is left
        // to the guard, so the pill is seen while the token read is still held.
        window.showDuringStartUp();
        if (state != QLatin1String("checking"))
            runTask(world.controller().initialize());

        QQuickItem *badge = nullptr;
        QVERIFY(waitUntil([&] {
            // The pill may be built before its label reads the expected text, so the test waits
            // for both.
            badge = window.item(pill);
            return badge && findShowing(badge, QString(), label);
        }));
        QCOMPARE(badge->property("color").value<QColor>(), fill);
        // A pill without a border draws it in its fill.
        const QObject *edge = badge->property("border").value<QObject *>();
        QVERIFY(edge);
        // A zero border width means no border is drawn, so the fill stands in for the border
        // colour.
        QCOMPARE(edge->property("width").toInt() > 0 ? edge->property("color").value<QColor>() : fill, border);
        // And on screen: the fill just inside the top edge, above the label.
        drainEvents(50ms);
        const QImage shot = window.view.grabWindow();
        // The pixel is at the pill's horizontal middle, 2 px below its top edge, where only fill
        // is drawn. Each channel may differ by up to 3.
        const QColor drawn = shot.pixelColor(badge->mapToScene(QPointF(badge->width() / 2, 2)).toPoint());
        QVERIFY2(std::abs(drawn.red() - fill.red()) <= 3 && std::abs(drawn.green() - fill.green()) <= 3
                     && std::abs(drawn.blue() - fill.blue()) <= 3,
                 qPrintable(drawn.name()));
    }

    // A menu opened while "Stop sharing" held closes when a restore connects:
    // sharing cannot be stopped from the menu while connected.
    void openMenuClosesWhenItsEntriesChange()
    {
        FakeWorld world;
        WindowFixture window(world);
        window.show();
        // The test needs sharing on and no connection, so that the menu offers "Stop sharing".
        QVERIFY(world.controller().sharing() && !world.controller().connected());
        window.click(window.item(QStringLiteral("menu-button")));
        QQuickItem *stop = window.item(QStringLiteral("menu-1"));
        QVERIFY(stop);
        QCOMPARE(textOf(stop), QStringLiteral("Stop sharing"));
        QObject *menu = window.view.rootObject()->findChild<QObject *>(QStringLiteral("menu"));
        QVERIFY(menu && menu->property("visible").toBool());

        // Connecting while the menu is open changes its entries, and the open menu must then
        // close.
        runTask(world.controller().toggleConnection());
        QVERIFY(world.controller().connected());
        QVERIFY(waitUntil([&] { return !menu->property("visible").toBool(); }));
        // The stale entry chosen all the same leaves the connection alone.
        window.home().header()->select(static_cast<int>(rules::MenuAction::StopSharing));
        drainEvents(20ms);
        QVERIFY(world.controller().connected());
        QVERIFY(world.controller().sharing());

        // Reopened while connected, the menu has later entries but no "Stop sharing".
        window.click(window.item(QStringLiteral("menu-button")));
        QVERIFY(window.item(QStringLiteral("menu-2")));
        QVERIFY(!WindowFixture::findVisible(window.view.contentItem(), QStringLiteral("menu-1")));
    }

    // Closed, the location chooser cuts a long label with "…" as its list does.
    void closedChooserCutsALongLabel()
    {
        FakeWorld world;
        // The label is long enough that it cannot fit the chooser's closed width.
        const QString label = QStringLiteral("Germany — Berlin, Charlottenburg-Wilmersdorf, by the long way round the lakes");
        world.api.exits.first().locationLabel = label;
        world.preferences.stored = AppPreferences{locationKey(QStringLiteral("DE"), QStringLiteral("Berlin")), false};
        WindowFixture window(world);
        window.show();
        // The chooser's object name is built from the location key with "-2" appended.
        QQuickItem *chooser =
            window.item(QStringLiteral("location-") + locationKey(QStringLiteral("DE"), QStringLiteral("Berlin")) + QStringLiteral("-2"));
        QVERIFY(chooser);
        // displayText keeps the whole label, so any cut happens only in the drawn content item.
        QCOMPARE(chooser->property("displayText").toString(), label);
        const auto *shown = chooser->property("contentItem").value<QQuickItem *>();
        QVERIFY(shown);
        // The drawn text must fit its item and report itself as cut.
        QVERIFY2(shown->property("contentWidth").toReal() <= shown->width(),
                 qPrintable(QStringLiteral("%1 > %2").arg(shown->property("contentWidth").toReal()).arg(shown->width())));
        QVERIFY2(shown->property("truncated").toBool(), "the shown label is cut");
    }

    // Release notes, update versions, relay messages, location labels and
    // address-lookup fields come from outside: markup in them is shown as
    // typed, and a picture named in them is never fetched.
    void outsideTextIsShownLiterally_data()
    {
        // itemName names the item to look in. shown is the expected text, in which the markup is
        // put where %1 stands.
        QTest::addColumn<QString>("source");
        QTest::addColumn<QString>("itemName");   // empty: whichever item shows the text
        QTest::addColumn<QString>("shown");      // %1 stands for the markup
        QTest::newRow("release notes") << "release notes" << "update-notes" << "%1";
        QTest::newRow("update dialog's title") << "update version" << "" << "OrvexProxy 9.9.9+%1 is available";
        QTest::newRow("relay error message") << "relay error" << "error-alert-text" << "%1";
        QTest::newRow("location label") << "location" << "headline" << "%1";
        QTest::newRow("provider from the address lookup") << "provider" << "network-detail-value" << "%1";
    }

    void outsideTextIsShownLiterally()
    {
        QFETCH(QString, source);
        QFETCH(QString, itemName);
        QFETCH(QString, shown);
        // A local server listens on a free port, and the markup's picture points at it. Any
        // attempt to fetch the picture would show up as a pending connection.
        QTcpServer pictureHost;
        QVERIFY(pictureHost.listen(QHostAddress::LocalHost));
        // The markup holds a bold tag and an image tag whose address is this server's port.
        const QString markup = QStringLiteral("<b>x</b><img src='http://127.0.0.1:%1/p.png'>").arg(pictureHost.serverPort());

        FakeWorld world;
        // Each branch puts the markup into one outside source. The last branch covers "provider"
        // by setting the ISP on both network records.
        if (source == QLatin1String("update version")) {
            // A build part of any text passes the version rule.
            world.updates.offer = sampleUpdate(false, QStringLiteral("9.9.9+") + markup);
        } else if (source == QLatin1String("release notes")) {
            world.updates.offer = sampleUpdate(false);
            world.updates.offer->releaseNotes = markup;
        } else if (source == QLatin1String("relay error")) {
            world.preferences.stored = AppPreferences{QString(), true};
            // Listing the exits fails once with a relay error carrying the markup as its message.
            world.api.listExitsStep.failOnce(relayFailure(500, markup));
        } else if (source == QLatin1String("location")) {
            world.preferences.stored = AppPreferences{QString(), true};
            for (ExitNode &exit : world.api.exits)
                exit.locationLabel = markup;
        } else {
            for (NetworkEligibility *network : {&world.api.eligibility, &world.api.ownNetwork})
                network->isp = markup;
        }
        WindowFixture window(world);
        window.show();

        QQuickItem *label = nullptr;
        QVERIFY(waitUntil([&] {
            // For example, the update title row looks for "OrvexProxy 9.9.9+<b>x</b><img …> is
            // available" with the markup exactly as typed.
            label = findShowing(window.view.contentItem(), itemName, shown.arg(markup));
            return label != nullptr;
        }));
        // Drawn as plain text the tags take their own room; as markup only
        // a bold "x" and a picture would be left.
        const QFont font = label->property("font").value<QFont>();
        // This is the width of the literal tag characters in the label's own font. Only text shown
        // plainly can be at least this wide.
        const qreal tagsWidth = QFontMetricsF(font).horizontalAdvance(QStringLiteral("<b>x</b><img"));
        QVERIFY2(label->property("contentWidth").toReal() >= tagsWidth,
                 qPrintable(QString::number(label->property("contentWidth").toReal())));
        // The wait gives any picture fetch time to reach the server before its queue is checked.
        drainEvents(100ms);
        QVERIFY(!pictureHost.hasPendingConnections());
    }

    void updateDialogCannotBeDismissedWhileInstalling()
    {
        FakeWorld world;
        world.updates.offer = sampleUpdate(false);
        WindowFixture window(world);
        window.show();
        // With an update offered, the dialog and its install button appear once the window is
        // shown.
        QQuickItem *install = window.item(QStringLiteral("update-install"));
        QVERIFY(install);

        QObject *dialog = window.view.rootObject()->findChild<QObject *>(QStringLiteral("update-dialog"));
        QVERIFY(dialog);
        QVERIFY(waitUntil([&] { return dialog->property("opened").toBool(); }));
        QVERIFY(onWholePixels(dialog));

        // Holding the download keeps the installation in progress for the checks below.
        world.updates.downloadStep.hold();
        window.click(install);
        QVERIFY(world.controller().installingUpdate());
        QVERIFY(!install->isEnabled());
        QVERIFY(!window.item(QStringLiteral("update-later"))->isEnabled());
        // Escape and a click 5 px from the window's bottom-left corner both try to dismiss the
        // dialog.
        window.key(Qt::Key_Escape);
        QTest::mouseClick(&window.view, Qt::LeftButton, Qt::NoModifier, QPoint(5, WindowFixture::kHeight - 5));
        drainEvents(20ms);
        // The layout's own dialog, not only the model, stays up.
        QVERIFY(dialog->property("opened").toBool());
        QVERIFY(dialog->property("visible").toBool());
        QVERIFY(window.home().updateDialog()->isOpen());
        QVERIFY(window.item(QStringLiteral("update-dialog-progress")));

        // Releasing the download lets the installation finish, after which the dialog closes and
        // its buttons leave the screen.
        world.updates.downloadStep.release();
        QVERIFY(waitUntil([&] { return !window.home().updateDialog()->isOpen(); }));
        QVERIFY(window.gone(QStringLiteral("update-install")));
    }

    void updateOfferWaitsForTheWindowsFrame_data()
    {
        // windowDraws chooses between showing the window and never drawing it, which leaves only
        // the fallback timer to open the dialog.
        QTest::addColumn<bool>("windowDraws");
        QTest::newRow("window shown") << true;
        QTest::newRow("window never drawn") << false;
    }

    void updateOfferWaitsForTheWindowsFrame()
    {
        QFETCH(bool, windowDraws);
        FakeWorld world;
        world.updates.offer = sampleUpdate(false);
        WindowFixture window(world);
        // Loaded but not shown: the window draws nothing yet. The screen is
        // started by hand, as the window's first exposure would start it.
        window.app.start(window.view);
        // The home screen is started by hand, without the window being exposed.
        window.home().start();
        runTask(world.controller().initialize());
        drainEvents(50ms);
        UpdateDialogModel *dialog = window.home().updateDialog();
        // The home screen wants the dialog open, but the dialog itself waits for the window's
        // first frame.
        QVERIFY(window.home().updateDialogOpen());
        QVERIFY(!dialog->isOpen());

        if (windowDraws) {
            window.view.show();
        } else {
            // Without a frame, the dialog stays shut until the fallback delay has fully passed. It
            // is still closed 1 ms before, and open at exactly kFallback.
            world.clock.advance(WindowFrames::kFallback - 1ms);
            QVERIFY(!dialog->isOpen());
            world.clock.advance(1ms);
        }
        QVERIFY(waitUntil([&] { return dialog->isOpen(); }));
    }

    void laterClosesTheUpdateDialog_data()
    {
        QTest::addColumn<bool>("clickLater");
        QTest::newRow("Later clicked") << true;
        QTest::newRow("Escape") << false;
    }

    // Whether Later is clicked or Escape is pressed, the dialog closes and no download or install
    // is started.
    void laterClosesTheUpdateDialog()
    {
        QFETCH(bool, clickLater);
        FakeWorld world;
        world.updates.offer = sampleUpdate(false);
        WindowFixture window(world);
        window.show();
        QVERIFY(window.item(QStringLiteral("update-install")));
        QObject *dialog = window.view.rootObject()->findChild<QObject *>(QStringLiteral("update-dialog"));
        QVERIFY(dialog);
        QVERIFY(waitUntil([&] { return dialog->property("opened").toBool(); }));
        if (clickLater)
            window.click(window.item(QStringLiteral("update-later")));
        else
            window.key(Qt::Key_Escape);
        QVERIFY(waitUntil([&] { return !window.home().updateDialog()->isOpen(); }));
        // The log shows that no download-and-install call was made.
        QCOMPARE(world.log.count("updates.downloadAndInstall"), 0);
    }
};

QTEST_MAIN(WindowTest)
#include "test_window.moc"
