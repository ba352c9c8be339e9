// Renders every body view and dialog of the window in its typical states
// into PNG files, for people to look at (scripts/screenshots). Usage:
// window_screenshots [FOLDER [SHOT...]].
#include "window_fixture.h"

#include "core/errors.h"

#include <QDir>
#include <QGuiApplication>
#include <QImage>

#include <cstdio>
#include <functional>

using namespace orvex;
using namespace orvex::test;
using namespace std::chrono_literals;

namespace {

// One picture: name is both the PNG file's stem and the argument that selects it; either step may
// be empty, and main skips an empty one.
struct Shot
{
    const char *name;
    // Runs before WindowFixture is built, so changes here are in place when the controller starts.
    std::function<void(FakeWorld &)> before;   // shapes the world before the window shows
    std::function<void(WindowFixture &)> after;  // acts on the shown window
};

// Stored preferences select Paris, and the first address record is rewritten so the network card
// shows Paris, France and Orange. The fake API must hold at least one address record, since
// first() on an empty list is undefined.
void connectedFromTheStart(FakeWorld &world)
{
    world.preferences.stored = AppPreferences{locationKey(QStringLiteral("FR"), QStringLiteral("Paris")), true};
    NetworkEligibility &exit = world.api.addressRecords.first();
    exit.city = QStringLiteral("Paris");
    exit.country = QStringLiteral("France");
    exit.countryCode = QStringLiteral("FR");
    exit.isp = QStringLiteral("Orange");
}

// Built once on first call; its order is the order main renders and prints the files.
const QList<Shot> &shots()
{
    static const QList<Shot> list{
        {"checking", [](FakeWorld &world) { world.credentials.readTokensStep.hold(); }, {}},
        {"terms", [](FakeWorld &world) { world.credentials.termsAccepted = false; }, {}},
        {"activation",
         [](FakeWorld &world) {
             // Every registration attempt fails with 403 and this message, so the window stays on
             // activation showing it.
             world.unregistered();
             world.api.registerStep.failAlways(relayFailure(403, QStringLiteral("An invite code is needed for this device.")));
         },
         {}},
        {"activation-blocked",
         [](FakeWorld &world) {
             world.unregistered();
             // Same refusal, but with the code "device_banned" as well as the message.
             world.api.registerStep.failAlways(relayFailure(403, QStringLiteral("Device banned"), QStringLiteral("device_banned")));
         },
         {}},
        {"ready", {}, {}},
        {"connected", connectedFromTheStart, [](WindowFixture &window) { window.world.clock.advance(3723s); }},
        {"error-alert", [](FakeWorld &world) { world.runtime.startClientStep.failAlways(failure<StateError>(QStringLiteral("Port 1081 is already in use by another program."))); },
         [](WindowFixture &window) { window.click(window.item(QStringLiteral("main-button"))); }},
        {"relay-offline",
         [](FakeWorld &world) { world.api.eligibilityStep.failAlways(failure<TimeoutError>(QStringLiteral("No answer from the relay"))); },
         [](WindowFixture &window) {
             // Moves the fake clock four seconds, then opens the technical details before the
             // picture is taken.
             window.world.clock.advance(4s);
             window.click(window.item(QStringLiteral("technical-details")));
         }},
        {"update-required", [](FakeWorld &world) { world.updates.offer = sampleUpdate(true, QStringLiteral("2.0.0")); }, {}},
        {"update-required-installing",
         [](FakeWorld &world) {
             world.updates.offer = sampleUpdate(true, QStringLiteral("2.0.0"));
             // The held download keeps the update mid-install when the button is clicked, so the
             // picture shows the installing state.
             world.updates.downloadStep.hold();
         },
         [](WindowFixture &window) { window.click(window.item(QStringLiteral("update-button"))); }},
        {"blocked-network", [](FakeWorld &world) { world.api.eligibility = refusedNetwork(); }, {}},
        {"menu", {}, [](WindowFixture &window) { window.click(window.item(QStringLiteral("menu-button"))); }},
        {"about", {}, [](WindowFixture &window) { window.home().showAbout(); }},
        {"update-dialog",
         [](FakeWorld &world) {
             // An optional update (false, unlike the required 2.0.0 shots) carrying release notes
             // for the dialog to show.
             AppUpdate update = sampleUpdate(false, QStringLiteral("1.9.0"));
             update.releaseNotes = QStringLiteral("Faster connects and a clearer location list.");
             world.updates.offer = update;
         },
         {}},
        {"update-dialog-installing",
         [](FakeWorld &world) {
             world.updates.offer = sampleUpdate(false, QStringLiteral("1.9.0"));
             world.updates.downloadStep.hold();
         },
         [](WindowFixture &window) { window.click(window.item(QStringLiteral("update-install"))); }},
        {"up-to-date", {}, [](WindowFixture &window) { runTask(window.home().checkForUpdatesNow()); }},
    };
    return list;
}

} // namespace

int main(int argc, char **argv)
{
    QGuiApplication application(argc, argv);
    const QStringList arguments = application.arguments();
    // Example: "window_screenshots out menu about" writes out/menu.png and out/about.png; with no
    // arguments all shots go to build/screenshots.
    const QString folder = arguments.size() > 1 ? arguments.at(1) : QStringLiteral("build/screenshots");
    // Further arguments name the shots to render; none renders them all.
    const QStringList wanted = arguments.mid(2);
    QDir().mkpath(folder);
    for (const Shot &shot : shots()) {
        // Names that match no shot are ignored without a message.
        if (!wanted.isEmpty() && !wanted.contains(QString::fromLatin1(shot.name)))
            continue;
        // A fresh world and window for each shot, so nothing set by one shot carries into the
        // next.
        FakeWorld world;
        if (shot.before)
            shot.before(world);
        WindowFixture window(world);
        window.showDuringStartUp();
        // The start-up task is begun but not waited for, so a held step such as the token read for
        // "checking" leaves the window mid start-up instead of blocking here.
        window.world.controller().initialize();
        drainEvents(300ms);
        if (shot.after)
            shot.after(window);
        drainEvents(700ms);   // let animations of opening popups settle
        const QString file = folder + QLatin1Char('/') + QString::fromLatin1(shot.name) + QStringLiteral(".png");
        // A failed save ends the program with 1, and the remaining shots are not rendered.
        if (!window.view.grabWindow().save(file))
            return 1;
        // Each written path goes to standard output, one per line.
        std::printf("%s\n", qPrintable(file));
        // Held steps stay held: let nothing wait for them at shutdown.
        world.credentials.readTokensStep.release();
        world.updates.downloadStep.release();
        drainEvents(20ms);
    }
    return 0;
}
