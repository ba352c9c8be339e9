// The real window under Xvfb, driven with mouse and keys: onboarding, the
// connected card, the menu, About and the update dialog during installation.
#include "window_fixture.h"

#include "core/errors.h"

#include <QAccessible>
#include <QFontMetricsF>
#include <QQuickItem>
#include <QTcpServer>
#include <QtTest>

#include <cmath>

using namespace orvex;
using namespace orvex::test;
using namespace std::chrono_literals;

namespace {

QString textOf(QQuickItem *item)
{
    return item ? item->property("text").toString() : QString();
}

// A popup placed at a half pixel draws ragged edges.
bool onWholePixels(const QObject *popup)
{
    const qreal x = popup->property("x").toReal();
    const qreal y = popup->property("y").toReal();
    return x == std::round(x) && y == std::round(y);
}

// The visible item with this object name that shows exactly this text.
QQuickItem *findShowing(QQuickItem *parent, const QString &name, const QString &text)
{
    for (QQuickItem *child : parent->childItems()) {
        if (!child->isVisible())
            continue;
        if (child->objectName() == name && textOf(child) == text)
            return child;
        if (QQuickItem *found = findShowing(child, name, text))
            return found;
    }
    return nullptr;
}

// Every visible item with this object name, in the order they are laid out.
QList<QQuickItem *> allShowing(QQuickItem *parent, const QString &name)
{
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
        QVERIFY(world.credentials.acceptedTermsVersion.isEmpty());

        window.click(window.item(QStringLiteral("accept-terms")));
        QVERIFY(accept->isEnabled());
        window.click(accept);
        QVERIFY(waitUntil([&] { return window.home().body() == HomeScreen::Ready; }));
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
        QVERIFY(box->hasActiveFocus());
        window.key(Qt::Key_Space);
        QVERIFY(window.home().terms()->accepted());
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

    void enterTicksTheBoxFromTheKeyboard()
    {
        QFETCH(Qt::Key, enter);
        FakeWorld world;
        world.credentials.termsAccepted = false;
        WindowFixture window(world);
        window.show();
        QQuickItem *box = window.item(QStringLiteral("accept-terms"));
        QVERIFY(box && box->hasActiveFocus());
        window.key(enter);
        QVERIFY(window.home().terms()->accepted());
        QVERIFY(window.item(QStringLiteral("accept-and-continue"))->isEnabled());
        window.key(enter);
        QVERIFY(!window.home().terms()->accepted());
    }

    void enterInTheInviteFieldActivates()
    {
        FakeWorld world;
        world.unregistered();
        world.api.registerStep.failOnce(failure<StateError>(QStringLiteral("Invitation needed.")));
        WindowFixture window(world);
        window.show();
        QCOMPARE(window.home().body(), HomeScreen::Activation);

        QQuickItem *field = window.item(QStringLiteral("invite-code"));
        QVERIFY(field);
        window.click(field);
        window.type(QStringLiteral("ABCD-1234"));
        window.key(Qt::Key_Return);
        QVERIFY(waitUntil([&] { return window.home().body() == HomeScreen::Ready; }));
        QCOMPARE(world.api.registeredInvite, QStringLiteral("ABCD-1234"));
    }

    void connectedCardShowsPlaceTimeAndDisconnect()
    {
        FakeWorld world;
        world.preferences.stored = AppPreferences{QString(), true};
        WindowFixture window(world);
        window.show();
        QVERIFY(world.controller().connected());

        QCOMPARE(textOf(window.item(QStringLiteral("headline"))), world.controller().connectedLocation()->label);
        QCOMPARE(textOf(window.item(QStringLiteral("running-time"))), QStringLiteral("00:00:00"));
        world.clock.advance(65s);
        QCOMPARE(textOf(window.item(QStringLiteral("running-time"))), QStringLiteral("00:01:05"));
        QQuickItem *button = window.item(QStringLiteral("main-button"));
        QCOMPARE(textOf(button), QStringLiteral("Disconnect"));

        window.click(button);
        QVERIFY(waitUntil([&] { return !world.controller().connected(); }));
        QCOMPARE(textOf(button), QStringLiteral("Connect"));
        QVERIFY(window.gone(QStringLiteral("running-time")));
    }

    // Where the desktop's proxy setting is not switched, the card does not
    // claim that the desktop uses the connection, and the addresses to set
    // by hand stand below it.
    void proxySetByHandShowsTheAddresses_data()
    {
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
        QCOMPARE(card != nullptr, !switched);
        QStringList shown;
        if (card) {
            QVERIFY(findShowing(card, QString(), QStringLiteral("Set the proxy by hand")));
            for (QQuickItem *row : allShowing(card, QStringLiteral("proxy-by-hand-address")))
                shown.append(row->property("label").toString() + QStringLiteral(": ") + row->property("value").toString());
        }
        QCOMPARE(shown, addresses);
    }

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
        for (NetworkEligibility *network : {&world.api.eligibility, &world.api.ownNetwork}) {
            network->countryCode = countryCode;
            network->country = QStringLiteral("Germany");
        }
        WindowFixture window(world);
        window.show();
        QVERIFY(window.item(QStringLiteral("main-button")));
        QQuickItem *flag = WindowFixture::findVisible(window.view.contentItem(), QStringLiteral("country-flag"));
        QCOMPARE(flag != nullptr, shown);
        if (!shown)
            return;
        QCOMPARE(flag->size(), QSizeF(48, 32));
        QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(flag);
        QVERIFY(accessible);
        QCOMPARE(accessible->role(), QAccessible::Graphic);
        QCOMPARE(accessible->text(QAccessible::Name), QStringLiteral("Flag of Germany"));

        // Black, red and gold bands. Inside the border, the picture's own
        // corner is cut away along the border's curve: the pixels there show
        // mostly the light card and border, not the black band.
        const QImage shot = window.view.grabWindow();
        const QPoint origin = flag->mapToScene(QPointF(0, 0)).toPoint();
        for (const QPoint inCorner : {QPoint(1, 1), QPoint(2, 1), QPoint(1, 2)}) {
            const QColor colour = shot.pixelColor(origin + inCorner);
            QVERIFY2(colour.lightness() > 120, qPrintable(colour.name()));
        }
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

        window.click(window.item(QStringLiteral("menu-button")));
        QStringList labels;
        for (int action = 0; action <= 5; ++action) {
            if (QQuickItem *entry = WindowFixture::findVisible(window.view.contentItem(), QStringLiteral("menu-%1").arg(action)))
                labels.append(textOf(entry));
        }
        QCOMPARE(labels, (QStringList{"Stop sharing", "Terms of Use", "Privacy Policy", "Disclaimer", "About OrvexProxy"}));

        window.click(window.item(QStringLiteral("menu-5")));
        QQuickItem *version = window.item(QStringLiteral("about-version"));
        QVERIFY(version);
        QCOMPARE(version->property("text").toString(), QStringLiteral("Version <b>1.8.6</b>"));
        QObject *dialog = window.view.rootObject()->findChild<QObject *>(QStringLiteral("about-dialog"));
        QVERIFY(dialog);
        QVERIFY(onWholePixels(dialog));
        window.click(window.item(QStringLiteral("about-close")));
        QVERIFY(waitUntil([&] { return !window.home().about()->isOpen(); }));
        QVERIFY(window.gone(QStringLiteral("about-version")));
    }

    // Release notes, relay messages, location labels and address-lookup
    // fields come from outside: markup in them is shown as typed, and a
    // picture named in them is never fetched.
    void outsideTextIsShownLiterally_data()
    {
        QTest::addColumn<QString>("source");
        QTest::addColumn<QString>("itemName");
        QTest::newRow("release notes") << "release notes" << "update-notes";
        QTest::newRow("relay error message") << "relay error" << "error-alert-text";
        QTest::newRow("location label") << "location" << "headline";
        QTest::newRow("provider from the address lookup") << "provider" << "network-detail-value";
    }

    void outsideTextIsShownLiterally()
    {
        QFETCH(QString, source);
        QFETCH(QString, itemName);
        QTcpServer pictureHost;
        QVERIFY(pictureHost.listen(QHostAddress::LocalHost));
        const QString markup = QStringLiteral("<b>x</b><img src='http://127.0.0.1:%1/p.png'>").arg(pictureHost.serverPort());

        FakeWorld world;
        if (source == QLatin1String("release notes")) {
            world.updates.offer = sampleUpdate(false);
            world.updates.offer->releaseNotes = markup;
        } else if (source == QLatin1String("relay error")) {
            world.preferences.stored = AppPreferences{QString(), true};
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
            label = findShowing(window.view.contentItem(), itemName, markup);
            return label != nullptr;
        }));
        // Drawn as plain text the tags take their own room; as markup only
        // a bold "x" and a picture would be left.
        const QFont font = label->property("font").value<QFont>();
        const qreal tagsWidth = QFontMetricsF(font).horizontalAdvance(QStringLiteral("<b>x</b><img"));
        QVERIFY2(label->property("contentWidth").toReal() >= tagsWidth,
                 qPrintable(QString::number(label->property("contentWidth").toReal())));
        drainEvents(100ms);
        QVERIFY(!pictureHost.hasPendingConnections());
    }

    void updateDialogCannotBeDismissedWhileInstalling()
    {
        FakeWorld world;
        world.updates.offer = sampleUpdate(false);
        WindowFixture window(world);
        window.show();
        QQuickItem *install = window.item(QStringLiteral("update-install"));
        QVERIFY(install);

        QObject *dialog = window.view.rootObject()->findChild<QObject *>(QStringLiteral("update-dialog"));
        QVERIFY(dialog);
        QVERIFY(waitUntil([&] { return dialog->property("opened").toBool(); }));
        QVERIFY(onWholePixels(dialog));

        world.updates.downloadStep.hold();
        window.click(install);
        QVERIFY(world.controller().installingUpdate());
        QVERIFY(!install->isEnabled());
        QVERIFY(!window.item(QStringLiteral("update-later"))->isEnabled());
        window.key(Qt::Key_Escape);
        QTest::mouseClick(&window.view, Qt::LeftButton, Qt::NoModifier, QPoint(5, WindowFixture::kHeight - 5));
        drainEvents(20ms);
        // The layout's own dialog, not only the model, stays up.
        QVERIFY(dialog->property("opened").toBool());
        QVERIFY(dialog->property("visible").toBool());
        QVERIFY(window.home().updateDialog()->isOpen());
        QVERIFY(window.item(QStringLiteral("update-dialog-progress")));

        world.updates.downloadStep.release();
        QVERIFY(waitUntil([&] { return !window.home().updateDialog()->isOpen(); }));
        QVERIFY(window.gone(QStringLiteral("update-install")));
    }

    void updateOfferWaitsForTheWindowsFrame_data()
    {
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
        window.home().start();
        runTask(world.controller().initialize());
        drainEvents(50ms);
        UpdateDialogModel *dialog = window.home().updateDialog();
        QVERIFY(window.home().updateDialogOpen());
        QVERIFY(!dialog->isOpen());

        if (windowDraws) {
            window.view.show();
        } else {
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
        QCOMPARE(world.log.count("updates.downloadAndInstall"), 0);
    }
};

QTEST_MAIN(WindowTest)
#include "test_window.moc"
