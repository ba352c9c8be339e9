// How long OrvexProxy takes from a press of Connect to the connected view,
// against the least that any connect must do, measured alternately in one
// run: start orvex-client and wait until its HTTP listener answers, one exit
// check through it to the address echo service, and the registry writes of
// the proxy switch. The real window, composition and companions run against
// the local relay network's processes on loopback, as the window test does,
// the local proxy of both on the same ports picked free.
//
//   connect_benchmark [cycles]      (under a display; scripts/bench connect)
#include "app.h"
#include "channel/window_channel.h"
#include "screens/home_screen.h"
#include "services/system_proxy.h"
#include "services/tunnel_runtime.h"
#include "support/controller_stand_ins.h"
#include "support/product_services.h"
#include "support/local_relay_network.h"
#include "support/run_task.h"
#include "support/test_files.h"
#include "window_input.h"

#include <QDir>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QQuickView>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

using namespace orvex;
using namespace orvex::test;
using namespace std::chrono_literals;
using namespace Qt::StringLiterals;
namespace input = orvex::test::window_input;

namespace {

// Throws with the given text. main catches it, prints it as "connect benchmark failed" and returns
// 1. Because the benchmark object lives inside the try block, its destructor shuts the app and the
// relay processes down during unwinding, before the message is printed.
void require(bool condition, const char *what)
{
    if (!condition)
        throw std::runtime_error(what);
}

// Like waitUntil, but looks every millisecond: the benchmark times the wait.
bool waitClosely(const std::function<bool()> &condition, std::chrono::milliseconds timeout = 30s)
{
    // The condition is checked before the clock, so a condition that already holds returns true at
    // once. QTest::qWait(1) processes events, which lets the window, its companions and the
    // sockets progress between checks. The function gives up only once more than the timeout has
    // passed.
    QElapsedTimer elapsed;
    elapsed.start();
    while (!condition()) {
        if (elapsed.elapsed() > timeout.count())
            return false;
        QTest::qWait(1);
    }
    return true;
}

// A fresh socket on each call: a TCP connection to the loopback port within 200 ms counts as an
// answer. The socket is closed when it goes out of scope on return.
bool answers(quint16 port)
{
    QTcpSocket socket;
    socket.connectToHost(QStringLiteral("127.0.0.1"), port);
    return socket.waitForConnected(200);
}

// Takes its own copy, so sorting leaves the caller's order intact. For example, {3, 1, 2} sorts to
// 1, 2, 3 and gives values[1] = 2, while {4, 1, 3, 2} gives (2 + 3) / 2 = 2.5. Callers always pass
// at least one value: printSteps skips steps with no closed span, and main runs at least one
// cycle.
double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// A step of a connect as the product marked it, in milliseconds from the click.
struct MarkedSpan
{
    std::string step;
    double begins = 0;
    // A negative end marks a span that is still open. printSteps leaves such spans out.
    double ends = -1;
};

// Milliseconds from the start until the local HTTP listener first answered, until the
// exit check had its answer (the floor only), and until connected; the window's steps.
struct Timing
{
    // Zero doubles as "not seen yet": the window's wait loop only probes the port while this is
    // still 0.
    double portAnswered = 0;
    // Only connectFloor sets this field, so it stays 0 in the window's timings.
    double exitChecked = 0;
    double total = 0;
    std::vector<MarkedSpan> steps;
};

// Collects the product's step marks while a connect is timed.
class StepRecorder
{
public:
    // The returned callable captures this, so the recorder must outlive whatever holds it.
    // ConnectBenchmark declares m_recorder first, so it is destroyed last. Marks that arrive while
    // not recording are dropped, such as those from activation, the location choice and the
    // disconnects.
    StepMarks marks()
    {
        return [this](const char *step, bool begins) {
            if (!m_recording)
                return;
            // nsecsElapsed divided by 1e6 gives fractional milliseconds since start().
            const double now = m_elapsed.nsecsElapsed() / 1e6;
            if (begins) {
                m_spans.push_back(MarkedSpan{step, now});
                return;
            }
            // The latest open span of that name: steps of one name may nest.
            const auto open = std::find_if(m_spans.rbegin(), m_spans.rend(), [&](const MarkedSpan &span) {
                return span.ends < 0 && span.step == step;
            });
            if (open != m_spans.rend())
                open->ends = now;
        };
    }
    // The spans are cleared before recording is switched on, so each timed connect starts with an
    // empty list.
    void start()
    {
        m_spans.clear();
        m_elapsed.start();
        m_recording = true;
    }
    std::vector<MarkedSpan> stop()
    {
        m_recording = false;
        // Hands the spans to the caller. start() clears whatever the moved-from vector still
        // holds.
        return std::move(m_spans);
    }

private:
    QElapsedTimer m_elapsed;
    bool m_recording = false;
    std::vector<MarkedSpan> m_spans;
};

// Picks one field from every timing through a pointer to member, for example &Timing::total, and
// takes the median of those values.
double median(const std::vector<Timing> &timings, double Timing::*field)
{
    std::vector<double> values;
    for (const Timing &timing : timings)
        values.push_back(timing.*field);
    return median(values);
}

QString textOf(QQuickItem *item)
{
    // A missing item reads as an empty text, so a comparison with "Connect" or "Disconnect" fails
    // instead of dereferencing null.
    return item ? item->property("text").toString() : QString();
}

class ConnectBenchmark
{
public:
    // Order matters here. The relay, info and echo services and the Tokyo agent start first, and
    // the agent must report that sharing is active. Only then are the product services built on
    // their addresses and on the recorder's marks, followed by the app on those services. The
    // agent is given ports 80 and 443 plus the echo service's port.
    ConnectBenchmark()
    {
        require(m_dir.isValid(), "no temporary folder");

        m_network = std::make_unique<LocalRelayNetwork>(m_ca);
        const RelayPorts relay = m_network->startRelay();
        const quint16 infoPort = m_network->startInfo();
        m_echoPort = m_network->startEcho();
        m_tokyo = m_network->startAgent(QString::fromLatin1(kTokyoExit.token), QString::fromLatin1(kTokyoExit.address),
                                        true, QStringLiteral("80,443,%1").arg(m_echoPort));
        require(m_tokyo->waitForErrorText(QStringLiteral("sharing is active")), "the Tokyo exit did not start");

        m_services = std::make_unique<ProductServices>(m_dir.path(), m_ca.caPem(),
                                                       devnetAddresses(relay, infoPort, m_echoPort),
                                                       QStringLiteral("devnet-desktop"), 7u, m_recorder.marks());
        // Written before the app is built, so the app finds the file from its first start.
        writeBytes(m_services->localFolder() + QStringLiteral("/OrvexProxy/provisioning/sharing-consent.version"),
                   "2025-03");
        m_channel = std::make_unique<WindowChannel>(QStringLiteral("io.orvexproxy/window"));
        m_app = std::make_unique<OrvexProxyApp>(OrvexProxyAppServices{
            *m_services->controller, m_channel->library(), m_services->clock, [] { return QStringLiteral("1.8.6"); },
            [](const QUrl &) { return true; }, [] {}});
        // The same 420 by 700 size as the bare window used as the start-up yardstick.
        m_view->resize(420, 700);
        m_app->start(*m_view);
        m_view->show();
        require(QTest::qWaitForWindowExposed(m_view.get()), "the window was not shown");
    }

    // Shuts the app down only if it got as far as a home screen. The owners are then released by
    // hand, view first and relay network last, so each object goes before the ones it was built
    // on.
    ~ConnectBenchmark()
    {
        if (m_app && m_app->homeScreen())
            runTask(m_app->shutdown());
        m_view.reset();
        m_app.reset();
        m_channel.reset();
        m_services.reset();
        m_tokyo.reset();
        m_network.reset();
    }

    // Activation with the relay's invite code and Tokyo chosen, as a person would.
    void prepare()
    {
        // Each wait must succeed or the run ends. Activation and the relay pill reading
        // "Available" each get 20 s.
        require(waitUntil([&] { return home().body() == HomeScreen::Activation; }), "no activation view");
        click(QStringLiteral("invite-code"));
        input::type(*m_view, QStringLiteral("INVITE-42"));
        input::key(*m_view, Qt::Key_Return);
        require(waitUntil([&] { return home().body() == HomeScreen::Ready; }, 20s), "the device did not activate");
        require(waitUntil([&] { return textOf(input::item(*m_view, QStringLiteral("relay-pill"))) == "Available"_L1; },
                          20s),
                "sharing did not start");

        // The chooser is the first visible item whose object name starts with "location-".
        QQuickItem *chooser = input::findVisibleWhere(m_view->contentItem(), [](QQuickItem *candidate) {
            return candidate->objectName().startsWith(QLatin1String("location-"));
        });
        require(chooser != nullptr, "no location chooser");
        input::click(*m_view, chooser);
        QQuickItem *tokyo = input::itemWithText(*m_view, QStringLiteral("Tokyo, Japan"));
        // Requiring an item other than the chooser keeps the chooser's own item from passing as
        // the offered entry.
        require(tokyo != nullptr && tokyo != chooser, "Tokyo is not offered");
        input::click(*m_view, tokyo);
        const QString tokyoKey = locationKey(QStringLiteral("JP"), QStringLiteral("Tokyo"));
        // Waits until the controller has stored Tokyo's key, so the timed connects never start
        // before the choice has taken effect.
        require(waitUntil([&] { return m_services->controller->selectedLocationKey() == tokyoKey; }),
                "Tokyo was not chosen");
    }

    // From the press of Connect to the connected view; disconnects afterwards.
    Timing connectThroughTheWindow()
    {
        // Starting the clock and the recorder just before the click makes every time and step mark
        // count in milliseconds from the press.
        QQuickItem *button = input::item(*m_view, QStringLiteral("main-button"));
        require(textOf(button) == QLatin1String("Connect"), "the main button does not offer Connect");
        Timing timing;
        QElapsedTimer elapsed;
        elapsed.start();
        m_recorder.start();
        input::click(*m_view, button);
        // Also notes when the local proxy first answers, to show where the time goes.
        require(waitClosely([&] {
                    // Each failed probe can block for up to 200 ms, so portAnswered is only as
                    // fine-grained as the probes allow. That delay also lengthens the gaps between
                    // checks of the button text.
                    if (timing.portAnswered == 0 && answers(m_services->localProxy.http))
                        timing.portAnswered = elapsed.nsecsElapsed() / 1e6;
                    return textOf(button) == QLatin1String("Disconnect");
                }),
                "the window did not connect");
        // Stops at the first poll that sees "Disconnect" on the button. The exit-address check
        // after it is not counted.
        timing.total = elapsed.nsecsElapsed() / 1e6;
        timing.steps = m_recorder.stop();
        require(m_services->controller->exitAddress() == QLatin1String(kTokyoExit.address), "not through Tokyo");

        // Disconnects and waits until the local HTTP port stops answering, so the floor that
        // follows can start orvex-client on the same ports.
        input::click(*m_view, button);
        require(waitUntil([&] { return textOf(button) == QLatin1String("Connect"); }), "the window did not disconnect");
        require(waitUntil([&] { return !answers(m_services->localProxy.http); }), "the local proxy did not stop");
        return timing;
    }

    // The least a connect must do; undone afterwards.
    Timing connectFloor()
    {
        // Uses the same ports as the product's local proxy, which the window's disconnect has just
        // released.
        const LocalProxyPorts ports = m_services->localProxy;
        SystemProxyController proxy(testProxySettings(m_dir.filePath(QStringLiteral("floor")), ports.http));
        ExitCheckOptions check;
        // The exit check sends an HTTPS request to the echo service through the local HTTP proxy
        // and trusts the test CA as an extra root.
        check.echoUrl = QUrl(QStringLiteral("https://localhost:%1").arg(m_echoPort));
        check.extraRoots = QSslCertificate::fromData(m_ca.caPem());
        check.proxyHost = QStringLiteral("127.0.0.1");
        check.proxyPort = ports.http;

        Timing timing;
        QElapsedTimer elapsed;
        elapsed.start();
        auto client = m_network->startClient(QString::fromLatin1(kKnownConsumerToken), QStringLiteral("JP"),
                                             ClientPorts{ports.socks, ports.http}, {QStringLiteral("-city=Tokyo")});
        // The wait ends when the port answers or the client exits. Requiring running() afterwards
        // makes an exited client fail the run instead of yielding a time.
        require(waitClosely([&] { return answers(ports.http) || !client->running(); }) && client->running(),
                "orvex-client did not start");
        // The three times add up along one clock: port answered, then exit checked, then proxy
        // switched on as total.
        timing.portAnswered = elapsed.nsecsElapsed() / 1e6;
        const QString exit = runTask(exitAddressThroughLocalProxy(check));
        timing.exitChecked = elapsed.nsecsElapsed() / 1e6;
        runTask(proxy.enable());
        timing.total = elapsed.nsecsElapsed() / 1e6;
        require(exit == QLatin1String(kTokyoExit.address), "the floor's stream did not leave from Tokyo");

        // The undo happens after total is taken, so disabling the proxy and stopping the client
        // are not timed.
        runTask(proxy.disable());
        client->terminate();
        return timing;
    }

private:
    // Only valid once the app has created its home screen. The destructor checks for it before
    // shutdown.
    HomeScreen &home() { return *m_app->homeScreen(); }
    void click(const QString &name)
    {
        QQuickItem *target = input::item(*m_view, name);
        require(target != nullptr, "an item to click is not shown");
        input::click(*m_view, target);
    }

    // Member order decides construction and destruction order. The recorder and the CA come first,
    // the temporary folder is in place before anything writes to it, and the view is created
    // before the constructor body runs.
    StepRecorder m_recorder;
    TestCertificateAuthority m_ca;
    QTemporaryDir m_dir;
    std::unique_ptr<LocalRelayNetwork> m_network;
    std::unique_ptr<ChildProgram> m_tokyo;
    quint16 m_echoPort = 0;
    std::unique_ptr<ProductServices> m_services;
    std::unique_ptr<WindowChannel> m_channel;
    std::unique_ptr<OrvexProxyApp> m_app;
    std::unique_ptr<QQuickView> m_view = std::make_unique<QQuickView>();
};

// Each step the window's connects marked, in the order of their first
// beginning: medians of when it began and ended and of how long it took.
void printSteps(const std::vector<Timing> &timings)
{
    // Lists step names in the order they first appear across all cycles, each name once.
    std::vector<std::string> order;
    for (const Timing &timing : timings)
        for (const MarkedSpan &span : timing.steps)
            if (std::find(order.begin(), order.end(), span.step) == order.end())
                order.push_back(span.step);
    std::printf("  window, step by step (ms from the click: begins - ends, lasts):\n");
    for (const std::string &step : order) {
        // Each column is a median of its own, so "ends" minus "begins" need not equal "lasts". For
        // example, spans (0, 10), (5, 6) and (1, 20) give begins 1, ends 10 and lasts 10, not 9.
        std::vector<double> begins, ends, lasts;
        for (const Timing &timing : timings)
            for (const MarkedSpan &span : timing.steps)
                if (span.step == step && span.ends >= 0) {
                    begins.push_back(span.begins);
                    ends.push_back(span.ends);
                    lasts.push_back(span.ends - span.begins);
                }
        // A step whose spans never closed prints no row.
        if (lasts.empty())
            continue;
        std::printf("    %-20s %7.1f - %7.1f  %7.1f\n", step.c_str(), median(begins), median(ends), median(lasts));
    }
}

} // namespace

int main(int argc, char **argv)
{
    QGuiApplication application(argc, argv);
    // A missing argument means 10 cycles. toInt gives 0 for text that is not a number, and
    // std::max lifts that, or any negative value, to 1.
    const int cycles = argc > 1 ? std::max(1, QString::fromLocal8Bit(argv[1]).toInt()) : 10;
    try {
        ConnectBenchmark benchmark;
        benchmark.prepare();
        std::vector<Timing> windowTimings;
        std::vector<Timing> floorTimings;
        // Window and floor alternate within each cycle, so drift in machine load affects both
        // series alike.
        for (int cycle = 1; cycle <= cycles; ++cycle) {
            windowTimings.push_back(benchmark.connectThroughTheWindow());
            floorTimings.push_back(benchmark.connectFloor());
            std::fprintf(stderr, "cycle %d of %d: window %.1f ms, floor %.1f ms\n", cycle, cycles,
                         windowTimings.back().total, floorTimings.back().total);
        }
        const double windowMedian = median(windowTimings, &Timing::total);
        const double floorMedian = median(floorTimings, &Timing::total);
        std::printf("connect, medians of %d cycles\n", cycles);
        std::printf("  floor: orvex-client started, its HTTP listener answers after %.1f ms;"
                    " exit check answered after %.1f ms; + registry writes: %.1f ms\n",
                    median(floorTimings, &Timing::portAnswered), median(floorTimings, &Timing::exitChecked),
                    floorMedian);
        std::printf("  window: Connect pressed, the HTTP listener answers after %.1f ms; connected view after %.1f ms\n",
                    median(windowTimings, &Timing::portAnswered), windowMedian);
        printSteps(windowTimings);
        // The goal is only printed: the exit code stays 0 whatever the ratio.
        std::printf("  connect ratio: %.2f (goal <= 1.2)\n", windowMedian / floorMedian);
    } catch (const std::exception &error) {
        std::fprintf(stderr, "connect benchmark failed: %s\n", error.what());
        return 1;
    }
    return 0;
}
