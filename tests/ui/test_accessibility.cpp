// The real window as a screen reader meets it: its accessible tree read over
// AT-SPI, the interface Linux screen readers use, by a separate client process
// (atspi_client), and its controls operated from there. Every view is named
// and announces itself, every control shown has a role, a name and an action
// that works, the state colour tells is in text too, and transient messages
// are announced.
#include "screen_reader.h"
#include "window_fixture.h"

#include "core/errors.h"

#include <QGuiApplication>
#include <QtTest>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace orvex;
using namespace orvex::test;
using namespace std::chrono_literals;

namespace {

// Roles of what a mouse can operate.
const QStringList kControlRoles{"push button", "check box", "toggle button", "combo box", "menu item",
                                "text", "scroll bar", "list item"};

// "showing" is one of the state nicks the client lists; nodes of hidden views or popups lack it,
// so the checks below ignore them.
bool showing(const AccessibleNode &node)
{
    return hasState(node, "showing");
}

// value() yields an empty string when the client sent no role or name, so a missing field compares
// like an empty one.
QString roleOf(const AccessibleNode &node)
{
    return QString::fromStdString(node.value("role", ""));
}

QString nameOf(const AccessibleNode &node)
{
    return QString::fromStdString(node.value("name", ""));
}

// "role: name" of every showing control, in tree order.
QStringList shownControls(const AccessibleNode &tree)
{
    // Entries look like "push button: Connect"; the tests compare the whole list in order, so
    // moving a control in the window changes what is expected.
    QStringList controls;
    for (const AccessibleNode *node : nodesWhere(tree, [](const AccessibleNode &n) {
             return showing(n) && kControlRoles.contains(roleOf(n));
         }))
        controls.append(roleOf(*node) + QStringLiteral(": ") + nameOf(*node));
    return controls;
}

// Null both when nothing matches and when two or more showing nodes share the role and name, the
// same "exactly one" rule the client keeps for act.
const AccessibleNode *shownNode(const AccessibleNode &tree, const QString &role, const QString &name)
{
    const auto found = nodesWhere(tree, [&](const AccessibleNode &n) {
        return showing(n) && roleOf(n) == role && nameOf(n) == name;
    });
    return found.size() == 1 ? found.front() : nullptr;
}

// The events that arrive until `wanted` holds for one of them.
bool eventArrives(ScreenReader &reader, const std::function<bool(const nlohmann::json &)> &wanted)
{
    // Each events() call empties the client's queue, so events already seen in a failed round are
    // gone; events that queued before the first call, such as those from an earlier step, still
    // count.
    return pollUntil([&] {
        const std::vector<nlohmann::json> events = reader.events();
        return std::any_of(events.begin(), events.end(), wanted);
    });
}

bool shownEvent(const nlohmann::json &event, const QString &role, const QString &name)
{
    // detail1 is 1 when the state was set and 0 when it was cleared, so only a node becoming shown
    // matches.
    return event.value("type", "") == "object:state-changed:showing" && event.value("detail1", 0) == 1
        && QString::fromStdString(event.value("role", "")) == role
        && QString::fromStdString(event.value("name", "")) == name;
}

bool focusEvent(const nlohmann::json &event, const QString &role, const QString &name)
{
    // Matches a node gaining the focus, not one losing it.
    return event.value("type", "") == "object:state-changed:focused" && event.value("detail1", 0) == 1
        && QString::fromStdString(event.value("role", "")) == role
        && QString::fromStdString(event.value("name", "")) == name;
}

using Shape = std::function<void(FakeWorld &)>;
// Brings the window to the view under test, through the screen reader where a person would.
using Reach = std::function<bool(WindowFixture &, ScreenReader &)>;

// Rows with kDefaultWorld keep FakeWorld as constructed; kShown is for views that are up right
// after show().
const Shape kDefaultWorld = [](FakeWorld &) {};
const Reach kShown = [](WindowFixture &, ScreenReader &) { return true; };

// failOnce makes only the first registration answer 403 with this message, which the activation
// view shows; a later attempt succeeds, which the "try the activation again" row depends on.
void unregisteredWithInviteNeeded(FakeWorld &world)
{
    world.unregistered();
    world.api.registerStep.failOnce(relayFailure(403, QStringLiteral("An invite code is needed.")));
}

void connectedAtStart(FakeWorld &world)
{
    // Stored preferences with the second field true; the rows using this expect the Connection
    // view in its connected state or a failed start.
    world.preferences.stored = AppPreferences{QString(), true};
}

// Fails the row through QVERIFY(reach) when act finds no single showing node or its action fails.
Reach pressing(const char *role, const char *name)
{
    return [role, name](WindowFixture &, ScreenReader &reader) { return reader.act(role, name, "Press"); };
}

} // namespace

using Done = std::function<bool(WindowFixture &)>;

// Lets the std::function types serve as QTest data columns and be read back with QFETCH.
Q_DECLARE_METATYPE(Shape)
Q_DECLARE_METATYPE(Reach)
Q_DECLARE_METATYPE(Done)

class AccessibilityTest : public QObject
{
    Q_OBJECT

private slots:
    // Each view: the container a screen reader meets it in, every control
    // shown (all named, and each has an action), and the texts that carry
    // what colour also shows.
    void everyViewIsNamedAndItsControlsLabelled_data()
    {
        QTest::addColumn<Shape>("shape");
        QTest::addColumn<Reach>("reach");
        // Split at the first ": " in the test: "panel: Terms of Use" gives role "panel" and name
        // "Terms of Use".
        QTest::addColumn<QString>("container");   // "role: name"
        QTest::addColumn<QStringList>("controls");
        QTest::addColumn<QStringList>("texts");   // shown labels or headings, by name

        // The menu button shows on every view, so each row lists it first.
        const QString menuButton = QStringLiteral("push button: Open menu");
        // Unaccepted terms keep the window on the terms view.
        QTest::newRow("terms") << Shape([](FakeWorld &world) { world.credentials.termsAccepted = false; })
                               << kShown << "panel: Terms of Use"
                               << QStringList{menuButton, "scroll bar: Terms of Use text", "check box: I accept the terms",
                                              "push button: Accept and continue", "push button: Exit"}
                               << QStringList{"Terms of Use", "Relay status: Ready"};
        // The failed registration leaves its message on the activation view, hence the third text.
        QTest::newRow("activation") << Shape(unregisteredWithInviteNeeded) << kShown << "panel: Activate this device"
                                    << QStringList{menuButton, "text: Invite code (optional)", "push button: Try again"}
                                    << QStringList{"Activate this device", "Invite code (optional)",
                                                   "An invite code is needed."};
        // failAlways keeps every registration failing, so the view stays on the blocked device
        // whatever is retried.
        QTest::newRow("activation, device blocked")
            << Shape([](FakeWorld &world) {
                   world.unregistered();
                   world.api.registerStep.failAlways(
                       relayFailure(403, QStringLiteral("Device banned"), QStringLiteral("device_banned")));
               })
            << kShown << "panel: This device is blocked" << QStringList{menuButton, "push button: Check again"}
            << QStringList{"This device is blocked"};
        // The texts are the default world's relay status, location and address as the Connection
        // view shows them.
        QTest::newRow("ready") << kDefaultWorld << kShown << "panel: Connection"
                               << QStringList{menuButton, "combo box: Location", "push button: Connect",
                                              "scroll bar: Connection"}
                               << QStringList{"Relay status: Available", "Not connected", "Ready to connect", "Random",
                                              "Your IP", "198.51.100.20", "Flag of Germany"};
        // Starting connected with a start step that always fails leaves the view not connected,
        // with the error and its Dismiss button.
        QTest::newRow("ready with an error")
            << Shape([](FakeWorld &world) {
                   connectedAtStart(world);
                   world.runtime.startClientStep.failAlways(failure<StateError>(QStringLiteral("Port 1081 is in use.")));
               })
            << kShown << "panel: Connection"
            << QStringList{menuButton, "push button: Dismiss", "combo box: Location", "push button: Connect",
                           "scroll bar: Connection"}
            << QStringList{"Port 1081 is in use.", "Not connected"};
        QTest::newRow("connected") << Shape(connectedAtStart) << kShown << "panel: Connection"
                                   << QStringList{menuButton, "combo box: Location", "push button: Disconnect",
                                                  "scroll bar: Connection"}
                                   << QStringList{"Connected", "Connected for 00:00:00", "203.0.113.7"};
        // With eligibility timing out every time, the window shows the offline view and its retry
        // countdown.
        QTest::newRow("relay offline")
            << Shape([](FakeWorld &world) {
                   world.api.eligibilityStep.failAlways(failure<TimeoutError>(QStringLiteral("No answer")));
               })
            << kShown << "panel: Can’t reach OrvexProxy"
            << QStringList{menuButton, "push button: Retry now", "push button: Technical details",
                           "scroll bar: Can’t reach OrvexProxy"}
            << QStringList{"Relay status: Offline", "Can’t reach OrvexProxy", "Trying again in 12 seconds"};
        // A refused eligibility answer shows the network view with the refused address and its
        // kind.
        QTest::newRow("blocked network")
            << Shape([](FakeWorld &world) { world.api.eligibility = refusedNetwork(); }) << kShown
            << "panel: This network can’t be used"
            << QStringList{menuButton, "push button: Check again", "scroll bar: This network can’t be used"}
            << QStringList{"This network can’t be used", "192.0.2.50", "Data center"};
        // sampleUpdate(true) gives a required update, which takes the whole view; the "update
        // dialog" row passes false and gets a dialog over the Connection view.
        QTest::newRow("update required")
            << Shape([](FakeWorld &world) { world.updates.offer = sampleUpdate(true); }) << kShown
            << "panel: Update required"
            << QStringList{menuButton, "push button: Download and install", "scroll bar: Update required"}
            << QStringList{"Update required", "A new version is available. Please update to use OrvexProxy."};
        // "popup menu: " splits into role "popup menu" and an empty name. The controls of the view
        // beneath stay showing, so they come first in the list.
        QTest::newRow("menu") << kDefaultWorld << pressing("push button", "Open menu") << "popup menu: "
                              << QStringList{menuButton, "combo box: Location", "push button: Connect",
                                             "scroll bar: Connection", "menu item: Stop sharing",
                                             "menu item: Terms of Use", "menu item: Privacy Policy",
                                             "menu item: Disclaimer", "menu item: About OrvexProxy"}
                              << QStringList{};
        // act finds no entry while the menu has not built its items, so the test waits for the
        // "menu-5" item before pressing About.
        QTest::newRow("About")
            << kDefaultWorld << Reach([](WindowFixture &window, ScreenReader &reader) {
                   return reader.act("push button", "Open menu", "Press")
                       && waitUntil([&] { return window.item(QStringLiteral("menu-5")) != nullptr; })
                       && reader.act("menu item", "About OrvexProxy", "Press");
               })
            << "dialog: About OrvexProxy"
            << QStringList{menuButton, "combo box: Location", "push button: Connect", "scroll bar: Connection",
                           "push button: Check for updates", "push button: Close"}
            << QStringList{"About OrvexProxy", "Version 1.8.6"};
        QTest::newRow("update dialog")
            << Shape([](FakeWorld &world) { world.updates.offer = sampleUpdate(false); }) << kShown
            << "dialog: OrvexProxy 1.9.0 is available"
            << QStringList{menuButton, "combo box: Location", "push button: Connect", "scroll bar: Connection",
                           "push button: Later", "push button: Download and install"}
            << QStringList{"OrvexProxy 1.9.0 is available", "A newer version is ready to install."};
    }

    // Order matters: the world is shaped before the window reads it, and the window is shown
    // before the ScreenReader starts, as the client finds the application only once its
    // accessibility bridge has registered.
    void everyViewIsNamedAndItsControlsLabelled()
    {
        QFETCH(Shape, shape);
        QFETCH(Reach, reach);
        QFETCH(QString, container);
        QFETCH(QStringList, controls);
        QFETCH(QStringList, texts);
        FakeWorld world;
        shape(world);
        WindowFixture window(world);
        window.show();
        ScreenReader reader;
        QVERIFY(reach(window, reader));

        // section(..., 1) keeps everything after the first separator, so a name that itself holds
        // ": " stays whole; an empty name stays empty.
        const QString role = container.section(QStringLiteral(": "), 0, 0);
        const QString name = container.section(QStringLiteral(": "), 1);
        AccessibleNode tree;
        // The result is not checked here: the tree of the last round goes to the checks below,
        // whose messages tell which part failed.
        pollUntil([&] {
            tree = reader.tree();
            return shownNode(tree, role, name) != nullptr && shownControls(tree) == controls;
        });
        QVERIFY2(shownNode(tree, role, name), qPrintable(container));
        QCOMPARE(shownControls(tree), controls);
        // Beyond matching the list, each showing control needs a name and at least one action a
        // screen reader can invoke.
        for (const AccessibleNode *node : nodesWhere(tree, [](const AccessibleNode &n) {
                 return showing(n) && kControlRoles.contains(roleOf(n));
             })) {
            QVERIFY2(!nameOf(*node).isEmpty(), qPrintable(describeNode(*node)));
            QVERIFY2(!node->at("actions").empty(), qPrintable(describeNode(*node)));
        }
        // Scroll bars are named even while they do not show.
        for (const AccessibleNode *bar :
             nodesWhere(tree, [](const AccessibleNode &n) { return roleOf(n) == QLatin1String("scroll bar"); }))
            QVERIFY2(!nameOf(*bar).isEmpty(), "an unnamed scroll bar");
        // A text is found by the name of any showing node, whatever its role, so a label and a
        // heading both count.
        for (const QString &text : texts) {
            const bool found = !nodesWhere(tree, [&](const AccessibleNode &n) {
                                    return showing(n) && nameOf(n) == text;
                                }).empty();
            QVERIFY2(found, qPrintable(text));
        }
    }

    // What each control does when a screen reader invokes it.
    void controlsWorkThroughTheScreenReader_data()
    {
        QTest::addColumn<Shape>("shape");
        QTest::addColumn<QString>("role");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("action");
        QTest::addColumn<Done>("done");

        // Unaccepted terms put the check box, the Exit button and the terms scroll bar on screen
        // for the rows below.
        const Shape terms = [](FakeWorld &world) { world.credentials.termsAccepted = false; };
        // The check box is tried through both its Press and its Toggle action.
        QTest::newRow("tick the terms") << terms << "check box" << "I accept the terms" << "Press"
                                        << Done([](WindowFixture &w) { return w.home().terms()->accepted(); });
        QTest::newRow("tick the terms by toggling") << terms << "check box" << "I accept the terms" << "Toggle"
                                                    << Done([](WindowFixture &w) { return w.home().terms()->accepted(); });
        QTest::newRow("exit") << terms << "push button" << "Exit" << "Press"
                              << Done([](WindowFixture &w) { return w.exitRequests == 1; });
        // Increase on the scroll bar must move the text: the Flickable behind the "terms-text" box
        // then has a contentY above 0; a missing box or content item counts as not done.
        QTest::newRow("scroll the terms") << terms << "scroll bar" << "Terms of Use text" << "Increase"
                                          << Done([](WindowFixture &w) {
                                                 QObject *box = w.item(QStringLiteral("terms-text"));
                                                 QObject *flickable = box ? box->property("contentItem").value<QObject *>()
                                                                          : nullptr;
                                                 return flickable && flickable->property("contentY").toReal() > 0;
                                             });
        // Focus set through AT-SPI must reach the field as active focus in Qt.
        QTest::newRow("focus the invite code field")
            << Shape(unregisteredWithInviteNeeded) << "text" << "Invite code (optional)" << "SetFocus"
            << Done([](WindowFixture &w) { return w.item(QStringLiteral("invite-code"))->hasActiveFocus(); });
        QTest::newRow("try the activation again")
            << Shape(unregisteredWithInviteNeeded) << "push button" << "Try again" << "Press"
            << Done([](WindowFixture &w) { return w.home().body() == HomeScreen::Ready; });
        // Done reads the controller, so the row proves the press reached the application and not
        // just the button.
        QTest::newRow("connect") << kDefaultWorld << "push button" << "Connect" << "Press"
                                 << Done([](WindowFixture &w) { return w.world.controller().connected(); });
        QTest::newRow("disconnect") << Shape(connectedAtStart) << "push button" << "Disconnect" << "Press"
                                    << Done([](WindowFixture &w) {
                                           // Not busy as well, so a disconnect still in progress
                                           // does not count as done.
                                           return !w.world.controller().connected() && !w.world.controller().busy();
                                       });
        QTest::newRow("open the location list") << kDefaultWorld << "combo box" << "Location" << "Press"
                                                << Done([](WindowFixture &w) {
                                                       return w.item(QStringLiteral("location-entry")) != nullptr;
                                                   });
        QTest::newRow("open the menu") << kDefaultWorld << "push button" << "Open menu" << "Press"
                                       << Done([](WindowFixture &w) { return w.item(QStringLiteral("menu-5")) != nullptr; });
        // The same failing start as the "ready with an error" row; Dismiss must clear the
        // controller's error message.
        QTest::newRow("dismiss the error")
            << Shape([](FakeWorld &world) {
                   connectedAtStart(world);
                   world.runtime.startClientStep.failAlways(failure<StateError>(QStringLiteral("Port 1081 is in use.")));
               })
            << "push button" << "Dismiss" << "Press"
            << Done([](WindowFixture &w) { return !w.world.controller().errorMessage().has_value(); });
        const Shape offline = [](FakeWorld &world) {
            world.api.eligibilityStep.failAlways(failure<TimeoutError>(QStringLiteral("No answer")));
        };
        // At least two calls: the check made at start plus the one the press triggers.
        QTest::newRow("retry the relay") << offline << "push button" << "Retry now" << "Press"
                                         << Done([](WindowFixture &w) {
                                                return w.world.api.eligibilityStep.calls() >= 2;
                                            });
        QTest::newRow("open the technical details")
            << offline << "push button" << "Technical details" << "Press"
            << Done([](WindowFixture &w) { return w.item(QStringLiteral("technical-details-text")) != nullptr; });
        QTest::newRow("check the network again")
            << Shape([](FakeWorld &world) { world.api.eligibility = refusedNetwork(); }) << "push button"
            << "Check again" << "Press"
            << Done([](WindowFixture &w) { return w.world.api.eligibilityStep.calls() >= 2; });
        // hold() keeps the download pending, so installingUpdate stays true long enough to be
        // seen.
        QTest::newRow("install a required update")
            << Shape([](FakeWorld &world) {
                   world.updates.offer = sampleUpdate(true);
                   world.updates.downloadStep.hold();
               })
            << "push button" << "Download and install" << "Press"
            << Done([](WindowFixture &w) { return w.world.controller().installingUpdate(); });
        // sampleUpdate(false) opens the update dialog over the Connection view; Later must close
        // it.
        QTest::newRow("later, on the update dialog")
            << Shape([](FakeWorld &world) { world.updates.offer = sampleUpdate(false); }) << "push button" << "Later"
            << "Press" << Done([](WindowFixture &w) { return !w.home().updateDialog()->isOpen(); });
    }

    // Runs each row: shape the world, show the window, attach the reader, then check that only the
    // invoked action brings about `done`.
    void controlsWorkThroughTheScreenReader()
    {
        QFETCH(Shape, shape);
        QFETCH(QString, role);
        QFETCH(QString, name);
        QFETCH(QString, action);
        QFETCH(Done, done);
        FakeWorld world;
        shape(world);
        WindowFixture window(world);
        window.show();
        ScreenReader reader;
        // Waits until exactly one showing node has this role and name, because act does nothing
        // otherwise.
        QVERIFY(pollUntil([&] { return shownNode(reader.tree(), role, name) != nullptr; }));
        // Done must not already hold, or the row would pass without the action doing anything.
        QVERIFY(!done(window));
        QVERIFY(reader.act(role.toStdString(), name.toStdString(), action.toStdString()));
        // waitUntil suffices here, since `done` looks at the window and never asks the reader.
        QVERIFY(waitUntil([&] { return done(window); }));
        // Lets a held download finish before the world goes away.
        world.updates.downloadStep.release();
    }

    // The menu's entries, About and the location list, operated from the
    // screen reader alone, one after the other.
    void menuAboutAndLocationListThroughTheScreenReader()
    {
        FakeWorld world;
        WindowFixture window(world);
        window.show();
        ScreenReader reader;

        // Pressing the combo box opens the list, whose entries are then read by name like any
        // other node.
        QVERIFY(reader.act("combo box", "Location", "Press"));
        QVERIFY(pollUntil([&] { return shownNode(reader.tree(), "list item", "France — Paris") != nullptr; }));
        QVERIFY(reader.act("list item", "France — Paris", "Press"));
        QVERIFY(waitUntil([&] {
            // The pressed entry must become the controller's selected location, keyed by country
            // code and city.
            return world.controller().selectedLocationKey() == locationKey(QStringLiteral("FR"), QStringLiteral("Paris"));
        }));
        // The chooser shows its value to the screen reader.
        QVERIFY(pollUntil([&] { return shownNode(reader.tree(), "label", "France — Paris") != nullptr; }));

        QVERIFY(reader.act("push button", "Open menu", "Press"));
        QVERIFY(pollUntil([&] { return shownNode(reader.tree(), "menu item", "Terms of Use") != nullptr; }));
        QVERIFY(reader.act("menu item", "Terms of Use", "Press"));
        // Menu links are recorded by the fixture in window.opened; the first one must lead to the
        // terms page.
        QVERIFY(waitUntil([&] { return window.opened.size() == 1; }));
        QCOMPARE(window.opened.first().path(), QStringLiteral("/terms-of-use/"));

        QVERIFY(reader.act("push button", "Open menu", "Press"));
        QVERIFY(pollUntil([&] { return shownNode(reader.tree(), "menu item", "Stop sharing") != nullptr; }));
        QVERIFY(reader.act("menu item", "Stop sharing", "Press"));
        QVERIFY(waitUntil([&] { return !world.controller().sharing(); }));

        QVERIFY(reader.act("push button", "Open menu", "Press"));
        QVERIFY(pollUntil([&] { return shownNode(reader.tree(), "menu item", "About OrvexProxy") != nullptr; }));
        QVERIFY(reader.act("menu item", "About OrvexProxy", "Press"));
        QVERIFY(pollUntil([&] { return shownNode(reader.tree(), "push button", "Check for updates") != nullptr; }));
        // Takes the count before pressing, so exactly one more check proves this press caused it.
        const int checks = world.log.count("updates.checkForUpdate");
        QVERIFY(reader.act("push button", "Check for updates", "Press"));
        QVERIFY(waitUntil([&] { return world.log.count("updates.checkForUpdate") == checks + 1; }));
        // Checking for updates also closes the About dialog.
        QVERIFY(!window.home().about()->isOpen());

        // Reopened from the window itself; only Close is tested through the reader here.
        window.home().showAbout();
        QVERIFY(pollUntil([&] { return shownNode(reader.tree(), "push button", "Close") != nullptr; }));
        QVERIFY(reader.act("push button", "Close", "Press"));
        QVERIFY(waitUntil([&] { return !window.home().about()->isOpen(); }));
    }

    // The location list open while its chooser goes: made afresh for a new
    // list of locations, taken away with its view, or with the window's
    // content. Qt 6.4 crashed here while a screen reader was attached.
    void locationListOpenWhileItsChooserGoes_data()
    {
        // Each row names which branch of the test takes the chooser away while its list is open.
        QTest::addColumn<QString>("how");
        QTest::newRow("chooser made afresh") << "new locations";
        QTest::newRow("another view") << "relay offline";
        QTest::newRow("window's content unloaded") << "unloaded";
    }

    void locationListOpenWhileItsChooserGoes()
    {
        QFETCH(QString, how);
        FakeWorld world;
        WindowFixture window(world);
        window.show();
        ScreenReader reader;
        // Opens the list through the reader so that the bridge holds accessible objects for its
        // entries when they go.
        QVERIFY(reader.act("combo box", "Location", "Press"));
        QVERIFY(waitUntil([&] { return window.item(QStringLiteral("location-entry")) != nullptr; }));
        // A new exit, then a refresh of the exits, makes the chooser anew with the longer list;
        // the item check proves that happened before draining.
        if (how == QLatin1String("new locations")) {
            world.api.exits.append(exitNode(QStringLiteral("JP"), QStringLiteral("Japan"), QStringLiteral("Tokyo")));
            runTask(world.controller().refreshExits());
            QVERIFY(window.item(QStringLiteral("location-random-3")));
        } else if (how == QLatin1String("relay offline")) {
            // A failing eligibility check moves the window to the offline view, whose retry button
            // proves the switch.
            world.api.eligibilityStep.failAlways(failure<TimeoutError>(QStringLiteral("No answer")));
            runTask(world.controller().refreshExits());
            QVERIFY(window.item(QStringLiteral("retry-now")));
        } else {
            // An empty source unloads the whole window content, list included.
            window.view.setSource(QUrl());
        }
        // 300 ms of events let deferred deletions and the accessibility bridge handle the removal
        // while the reader is attached; the process must survive and the entry be gone.
        drainEvents(300ms);
        QVERIFY(window.gone(QStringLiteral("location-entry")));
    }

    // What is drawn as grey or ticked is said too: a disabled control is
    // "Unavailable", the ticked box is checked.
    void statesAreSaidNotOnlyDrawn()
    {
        FakeWorld world;
        world.credentials.termsAccepted = false;
        WindowFixture window(world);
        window.show();
        ScreenReader reader;
        const auto description = [&](const char *role, const char *name) {
            const AccessibleNode tree = reader.tree();
            const AccessibleNode *node = shownNode(tree, role, name);
            return node ? QString::fromStdString(node->value("description", "")) : QStringLiteral("(missing)");
        };
        // With the terms not accepted, the disabled button describes itself as "Unavailable", not
        // only by its grey look.
        QCOMPARE(description("push button", "Accept and continue"), QStringLiteral("Unavailable"));
        QVERIFY(reader.act("check box", "I accept the terms", "Press"));
        // Once the box is ticked the button is enabled and its description becomes empty.
        QVERIFY(pollUntil([&] { return description("push button", "Accept and continue").isEmpty(); }));
        const AccessibleNode tree = reader.tree();
        // The ticked box must carry the "checked" state besides its drawn mark.
        QVERIFY(hasState(*shownNode(tree, "check box", "I accept the terms"), "checked"));
    }

    void technicalDetailsSayWhetherTheyAreOpen()
    {
        FakeWorld world;
        // A relay that never answers brings the offline view with the technical details toggle.
        world.api.eligibilityStep.failAlways(failure<TimeoutError>(QStringLiteral("No answer")));
        WindowFixture window(world);
        window.show();
        ScreenReader reader;
        const auto said = [&] {
            const AccessibleNode tree = reader.tree();
            const AccessibleNode *toggle = shownNode(tree, "push button", "Technical details");
            return toggle ? QString::fromStdString(toggle->value("description", "")) : QString();
        };
        // The toggle's description says whether the details are open: "Hidden" before the press
        // and "Shown" after.
        QVERIFY(pollUntil([&] { return said() == QLatin1String("Hidden"); }));
        QVERIFY(reader.act("push button", "Technical details", "Press"));
        QVERIFY(pollUntil([&] { return said() == QLatin1String("Shown"); }));
        // The opened details show the timeout failure as a label a screen reader can read.
        QVERIFY(pollUntil([&] {
            return shownNode(reader.tree(), "label", "TimeoutException: No answer") != nullptr;
        }));
    }

    // A new view hands the focus to its title, which the screen reader then
    // reads; a transient message and an error show as alerts.
    void viewChangesAndMessagesAreAnnounced()
    {
        FakeWorld world;
        world.credentials.termsAccepted = false;
        WindowFixture window(world);
        window.show();
        ScreenReader reader;
        // Ticking the box and accepting moves the window from the terms view to the Connection
        // view.
        QVERIFY(reader.act("check box", "I accept the terms", "Press"));
        QVERIFY(reader.act("push button", "Accept and continue", "Press"));
        // The new view passes the focus to its heading, and the focus event is what makes a screen
        // reader read it.
        QVERIFY(eventArrives(reader, [](const nlohmann::json &e) {
            return focusEvent(e, QStringLiteral("heading"), QStringLiteral("Ready to connect"));
        }));

        // With no update offered in this world, the check answers with a transient message that
        // must show as an alert.
        window.app.homeScreen()->checkForUpdatesNow();
        QVERIFY(eventArrives(reader, [](const nlohmann::json &e) {
            return shownEvent(e, QStringLiteral("alert"), QStringLiteral("OrvexProxy is up to date."));
        }));

        // Set before the press, so this connect fails and its error shows as an alert.
        world.runtime.startClientStep.failAlways(failure<StateError>(QStringLiteral("Port 1081 is in use.")));
        QVERIFY(reader.act("push button", "Connect", "Press"));
        QVERIFY(eventArrives(reader, [](const nlohmann::json &e) {
            return shownEvent(e, QStringLiteral("alert"), QStringLiteral("Port 1081 is in use."));
        }));
    }
};

// The accessibility bus is found through the session bus, which CI does not
// have: the test runs itself again inside a private one, which starts the
// accessibility bus and its registry on demand and ends them with the test.
int main(int argc, char **argv)
{
    // The marker variable stops the re-run copy from executing itself again; AT_SPI_BUS_ADDRESS is
    // cleared so no address from the outer session points the test at another accessibility bus.
    if (qEnvironmentVariableIsEmpty("ORVEX_PRIVATE_SESSION_BUS")) {
        qputenv("ORVEX_PRIVATE_SESSION_BUS", "1");
        qunsetenv("AT_SPI_BUS_ADDRESS");
        // Builds "dbus-run-session -- PROGRAM ARGS…" ending in the null entry execvp needs.
        std::vector<char *> arguments{const_cast<char *>("dbus-run-session"), const_cast<char *>("--")};
        for (int i = 0; i < argc; ++i)
            arguments.push_back(argv[i]);
        arguments.push_back(nullptr);
        // execvp only returns when it fails, as when dbus-run-session is not on PATH.
        execvp(arguments.front(), arguments.data());
        std::perror("dbus-run-session");
        return 1;
    }
    // Set before QGuiApplication is made, so Qt starts its AT-SPI bridge whatever the desktop
    // settings say.
    qputenv("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1");
    QGuiApplication application(argc, argv);
    AccessibilityTest test;
    // Passing argc and argv through keeps QTest's command-line options, such as the choice of test
    // functions, working in the re-run process.
    return QTest::qExec(&test, argc, argv);
}

#include "test_accessibility.moc"
