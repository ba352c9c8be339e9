// The controller's derived values and its friendly error text, read after
// driving the controller through fake services.
#include "controllers/app_controller.h"
#include "core/errors.h"
#include "support/fake_services.h"
#include "support/run_task.h"

#include <QtTest>

#include <stdexcept>

using namespace orvex;
using namespace orvex::test;
using namespace std::chrono_literals;

// QFETCH and the data columns below can only carry types known to the meta-type system, so both
// the exit list and the exception pointer are registered here.
Q_DECLARE_METATYPE(QList<ExitNode>)
Q_DECLARE_METATYPE(std::exception_ptr)

namespace {

// Reduces built locations to their labels in the order given, so one QCOMPARE checks both the
// label text and the sort order.
QStringList labelsOf(const QList<ExitLocation> &locations)
{
    QStringList labels;
    for (const ExitLocation &location : locations)
        labels.append(location.label);
    return labels;
}

// Built with the same locationKey helper the controller's keys are checked against, so the test
// never spells out the key format itself.
const QString kBerlinKey = locationKey(QStringLiteral("DE"), QStringLiteral("Berlin"));

} // namespace

class AppControllerStateTest : public QObject
{
    Q_OBJECT

private slots:
    // Each row pairs the exits served by the fake API with the labels the controller is expected
    // to list, in order.
    void locations_data()
    {
        QTest::addColumn<QList<ExitNode>>("exits");
        QTest::addColumn<QStringList>("labels");

        // The separator is space, em dash, space; rows join country name and city with it so the
        // expected text is defined in one place.
        const QString dash = QStringLiteral(" \u2014 ");
        QTest::newRow("city gives name, dash, city")
            << QList<ExitNode>{exitNode("DE", "Germany", "Berlin")} << QStringList{"Germany" + dash + "Berlin"};
        QTest::newRow("no city gives the name alone")
            << QList<ExitNode>{exitNode("DE", "Germany", "")} << QStringList{"Germany"};
        // With no country name the code stands in, so "BE" sorts ahead of "NL — Amsterdam" even
        // though it is listed second.
        QTest::newRow("empty country name falls back to the code")
            << QList<ExitNode>{exitNode("NL", "", "Amsterdam"), exitNode("BE", "", "")}
            << QStringList{"BE", "NL" + dash + "Amsterdam"};
        QTest::newRow("location label wins")
            << QList<ExitNode>{exitNode("US", "United States", "New York", "New York City")}
            << QStringList{"New York City"};
        // Both Paris nodes share country and city, so they merge into one entry carrying the first
        // node's label "Paris A"; "Germany" sorts first because 'G' precedes 'P'.
        QTest::newRow("same country and city is one location, labelled by the first")
            << QList<ExitNode>{exitNode("FR", "France", "Paris", "Paris A"), exitNode("DE", "Germany", ""),
                               exitNode("FR", "France", "Paris", "Paris B")}
            << QStringList{"Germany", "Paris A"};
        QTest::newRow("same country, other city stays apart")
            << QList<ExitNode>{exitNode("DE", "Germany", "Munich"), exitNode("DE", "Germany", "Berlin")}
            << QStringList{"Germany" + dash + "Berlin", "Germany" + dash + "Munich"};
        // Ordinal order compares code units: 'Z' (0x5A) is below 'a' (0x61), so "Zebra" comes
        // before "aardvark", unlike a case-insensitive sort.
        QTest::newRow("ordinal: upper case before lower case")
            << QList<ExitNode>{exitNode("AA", "aardvark", ""), exitNode("ZZ", "Zebra", ""),
                               exitNode("MM", "mole", "")}
            << QStringList{"Zebra", "aardvark", "mole"};
        QTest::newRow("no exits") << QList<ExitNode>{} << QStringList{};
    }

    // A fresh fake world per row keeps exits from earlier rows out of the list; locations are read
    // only after start has loaded them.
    void locations()
    {
        QFETCH(QList<ExitNode>, exits);
        QFETCH(QStringList, labels);
        FakeWorld world;
        world.api.exits = exits;
        world.start();

        const QList<ExitLocation> built = world.controller().locations();
        QCOMPARE(labelsOf(built), labels);
        // Every location carries its exit's country and city.
        for (const ExitLocation &location : built) {
            // Every built location must match some exit on both country and city, so merging or
            // labelling can never invent a pair; the label names any offender in the failure
            // message.
            const bool fromAnExit = std::any_of(exits.begin(), exits.end(), [&](const ExitNode &exit) {
                return exit.country == location.country && exit.city == location.city;
            });
            QVERIFY2(fromAnExit, qPrintable(location.label));
        }
    }

    // A null stored key and the literal "random" are both expected to mean random selection with
    // no selected location.
    void selectedLocationFollowsTheKey_data()
    {
        QTest::addColumn<QString>("storedKey");
        QTest::addColumn<bool>("random");
        QTest::addColumn<QString>("selectedLabel");   // empty: none

        QTest::newRow("nothing stored means random") << QString() << true << QString();
        QTest::newRow("random") << QStringLiteral("random") << true << QString();
        QTest::newRow("a listed location") << kBerlinKey << false << QStringLiteral("Germany \u2014 Berlin");
        // A key with an empty city resolves to the France exit, which has no city, and takes the
        // bare country name as its label.
        QTest::newRow("a country without city")
            << locationKey(QStringLiteral("FR"), QString()) << false << QStringLiteral("France");
    }

    // Preferences are seeded before start so the controller reads them at startup; when random,
    // the reported key is "random" even if nothing was stored, otherwise it echoes the stored key.
    void selectedLocationFollowsTheKey()
    {
        QFETCH(QString, storedKey);
        QFETCH(bool, random);
        QFETCH(QString, selectedLabel);
        FakeWorld world;
        world.api.exits = {exitNode("DE", "Germany", "Berlin"), exitNode("FR", "France", "")};
        world.preferences.stored = AppPreferences{storedKey, false};
        world.start();

        AppController &controller = world.controller();
        QCOMPARE(controller.randomLocationSelected(), random);
        QCOMPARE(controller.selectedLocationKey(), random ? QStringLiteral("random") : storedKey);
        if (selectedLabel.isEmpty()) {
            QVERIFY(!controller.selectedLocation().has_value());
        } else {
            QVERIFY(controller.selectedLocation().has_value());
            QCOMPARE(controller.selectedLocation()->label, selectedLabel);
        }
    }

    // Rows cover pass-through messages, removal of an "Exception: " prefix, type prefixes that are
    // kept, relay failures and foreign exceptions.
    void friendlyError_data()
    {
        QTest::addColumn<std::exception_ptr>("error");
        QTest::addColumn<QString>("text");

        QTest::newRow("plain") << failure<PlainError>(QStringLiteral("Disk full")) << QStringLiteral("Disk full");
        QTest::newRow("http") << failure<HttpError>(QStringLiteral("Not found")) << QStringLiteral("Not found");
        QTest::newRow("state sentence")
            << failure<StateError>(QStringLiteral("Community sharing must be active before connecting."))
            << QStringLiteral("Community sharing must be active before connecting.");
        QTest::newRow("unsupported") << failure<UnsupportedError>(QStringLiteral("No tunnel"))
                                     << QStringLiteral("No tunnel");
        // Going by its name, this row expects only one of two "Exception: " prefixes to be
        // removed, so "Exception: inner" stays whole.
        QTest::newRow("only the first of two") << failure<PlainError>(QStringLiteral("Exception: inner"))
                                               << QStringLiteral("Exception: inner");
        // An "Exception: " that appears later in the text is still removed: "Stopped: Exception:
        // gone" becomes "Stopped: gone".
        QTest::newRow("prefix further in the text")
            << failure<StateError>(QStringLiteral("Stopped: Exception: gone")) << QStringLiteral("Stopped: gone");
        // Socket, timeout and format errors keep their type prefix; the socket OS detail is
        // appended as "(OS Error: …)".
        QTest::newRow("socket prefix stays whole")
            << failure<SocketError>(QStringLiteral("Connection refused"), QStringLiteral("errno 111"))
            << QStringLiteral("SocketException: Connection refused (OS Error: errno 111)");
        QTest::newRow("timeout prefix stays") << failure<TimeoutError>(QStringLiteral("No answer"))
                                              << QStringLiteral("TimeoutException: No answer");
        QTest::newRow("format prefix stays") << failure<FormatError>(QStringLiteral("Bad JSON"))
                                             << QStringLiteral("FormatException: Bad JSON");
        // Only the relay's human message is shown; neither the 403 status nor the "closed" string
        // appears.
        QTest::newRow("relay message alone")
            << relayFailure(403, QStringLiteral("Exits are closed today"), QStringLiteral("closed"))
            << QStringLiteral("Exits are closed today");
        // An exception outside these error types still yields its what() text.
        QTest::newRow("foreign exception") << std::make_exception_ptr(std::runtime_error("boom"))
                                           << QStringLiteral("boom");
    }

    // friendlyError is static, so no fake world is needed.
    void friendlyError()
    {
        QFETCH(std::exception_ptr, error);
        QFETCH(QString, text);
        QCOMPARE(AppController::friendlyError(error), text);
    }

    // Builds the four ways a connection's exit network can relate to it.
    void connectedNetwork_data()
    {
        QTest::addColumn<QString>("secondAddress");   // empty: no second connection
        QTest::addColumn<bool>("disconnect");
        QTest::addColumn<bool>("present");

        // Rows: the lookup still matching the live connection, the same lookup after
        // disconnecting, and a reconnect to an address with no lookup record.
        QTest::newRow("lookup of the running connection") << QString() << false << true;
        QTest::newRow("after disconnecting") << QString() << true << false;
        QTest::newRow("newer connection whose lookup failed")
            << QStringLiteral("203.0.113.99") << false << false;
    }

    // Connects once and drains pending events so the exit lookup is delivered before connected()
    // and the network are checked.
    void connectedNetwork()
    {
        QFETCH(QString, secondAddress);
        QFETCH(bool, disconnect);
        QFETCH(bool, present);
        FakeWorld world;
        world.start();
        AppController &controller = world.controller();
        runTask(controller.toggleConnection());
        drainEvents(1ms);
        QVERIFY(controller.connected());

        // Disconnects, points the fake runtime at a new address and reconnects; the controller
        // must report the new address while the earlier lookup record remains.
        if (!secondAddress.isEmpty()) {
            runTask(controller.toggleConnection());
            world.runtime.exitAddress = secondAddress;   // no lookup record for it
            runTask(controller.toggleConnection());
            drainEvents(1ms);
            QCOMPARE(controller.exitAddress(), secondAddress);
            // The older record is still held, it just does not belong to this connection.
            QVERIFY(controller.exitNetwork().has_value());
        }
        // The record survives a disconnect, yet connectedNetwork is expected to be empty, so it
        // depends on the connection state and address, not just on holding a record.
        if (disconnect) {
            runTask(controller.toggleConnection());
            QVERIFY(controller.exitNetwork().has_value());
        }

        QCOMPARE(controller.connectedNetwork().has_value(), present);
        if (present) {
            // The record must describe the current exit: its public IP equals exitAddress, and
            // "Exit ISP" is the ISP the fake lookup returns.
            QCOMPARE(controller.connectedNetwork()->publicIp, controller.exitAddress());
            QCOMPARE(controller.connectedNetwork()->isp, QStringLiteral("Exit ISP"));
        }
    }

    // Setup numbers pick a fault that available() below injects into the fake world; 0 leaves it
    // untouched and is the only row expected to be available.
    void available_data()
    {
        QTest::addColumn<int>("setup");
        QTest::addColumn<bool>("available");

        QTest::newRow("reachable, eligible, agent running, sharing active") << 0 << true;
        QTest::newRow("refused network") << 1 << false;
        QTest::newRow("relay unreachable, agent already running") << 2 << false;
        QTest::newRow("relay answered with an error") << 3 << false;
        QTest::newRow("agent did not come up") << 4 << false;
        QTest::newRow("agent exited afterwards") << 5 << false;
    }

    void available()
    {
        QFETCH(int, setup);
        QFETCH(bool, available);
        FakeWorld world;
        switch (setup) {
        case 1: world.api.eligibility = refusedNetwork(); break;
        case 2:
            // Even with the agent running, a relay that cannot be reached makes the controller
            // unavailable; the check after start expects sharing() to remain true.
            world.runtime.setRunning(false, true);
            world.api.eligibilityStep.failAlways(failure<SocketError>(QStringLiteral("Connection refused")));
            break;
        case 3: world.api.eligibilityStep.failAlways(relayFailure(500)); break;
        case 4: world.runtime.contributorComesUp = false; break;
        default: break;
        }
        world.start();
        // The exit is simulated after start so the controller sees it as a runtime event; draining
        // lets that event be handled before availability is read.
        if (setup == 5) {
            world.runtime.simulateContributorExit();
            drainEvents(1ms);
        }
        QCOMPARE(world.controller().available(), available);
        if (setup == 2)
            QVERIFY(world.controller().sharing());
    }

    // Availability is recomputed on each refresh: a single timeout marks the relay unreachable,
    // and the next refresh, with failOnce used up, restores it.
    void availableFollowsTheRelay()
    {
        FakeWorld world;
        world.start();
        AppController &controller = world.controller();
        QVERIFY(controller.available());

        world.api.eligibilityStep.failOnce(failure<TimeoutError>(QStringLiteral("No answer")));
        runTask(controller.refreshExits(true));
        QVERIFY(!controller.relayReachable());
        QVERIFY(!controller.available());

        runTask(controller.refreshExits(true));
        QVERIFY(controller.available());
    }

    // clearError announces exactly once whether or not an error is set; the recorder is cleared
    // between phases so each count starts at zero.
    void clearErrorAnnouncesEvenWithoutError()
    {
        FakeWorld world;
        world.start();
        AppController &controller = world.controller();
        QVERIFY(!controller.errorMessage().has_value());
        AnnouncementRecorder recorder(controller);
        controller.clearError();
        QCOMPARE(recorder.count(), 1);

        world.api.eligibilityStep.failOnce(relayFailure(500, QStringLiteral("Relay broke")));
        runTask(controller.refreshExits());
        // A relay failure carrying a message surfaces that message alone as the error text.
        QCOMPARE(controller.errorMessage(), std::optional<QString>(QStringLiteral("Relay broke")));
        recorder.clear();
        controller.clearError();
        QVERIFY(!controller.errorMessage().has_value());
        QCOMPARE(recorder.count(), 1);
    }
};

// Runs the tests without a GUI application; the .moc include after it is needed because the
// Q_OBJECT class is defined in this .cpp file.
QTEST_GUILESS_MAIN(AppControllerStateTest)
#include "test_app_controller_state.moc"
