// The real window over the product's real services, against the local relay
// network's processes, driven with mouse and keys as a person would:
// activation with an invite code, sharing, Tokyo, a stream through the local
// proxy, another location, the relay away and back while connected, disconnect.
#include "app.h"
#include "channel/window_channel.h"
#include "screens/home_screen.h"
#include "support/product_services.h"
#include "support/internet_settings.h"
#include "support/local_relay_network.h"
#include "support/run_task.h"
#include "support/test_files.h"
#include "window_input.h"

#include <QAccessible>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QQuickView>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

using namespace orvex;
using namespace orvex::test;
using namespace std::chrono_literals;
namespace input = orvex::test::window_input;

namespace {

// Starting a companion and the exit check take real seconds on a loaded machine.
constexpr int kConnectTimeoutMs = 30000;

QString textOf(QQuickItem *item)
{
    return item ? item->property("text").toString() : QString();
}

} // namespace

class WindowOnLocalRelayTest : public QObject
{
    Q_OBJECT

private:
    TestCertificateAuthority m_ca;
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<LocalRelayNetwork> m_network;
    std::unique_ptr<ChildProgram> m_tokyo;
    std::unique_ptr<ChildProgram> m_berlin;
    quint16 m_echoPort = 0;
    std::unique_ptr<ProductServices> m_services;
    std::unique_ptr<WindowChannel> m_channel;
    std::unique_ptr<OrvexProxyApp> m_app;
    std::unique_ptr<QQuickView> m_view;

    HomeScreen &home() { return *m_app->homeScreen(); }
    QQuickView &view() { return *m_view; }
    QQuickItem *item(const QString &name) { return input::item(view(), name); }
    void click(const QString &name)
    {
        QQuickItem *target = item(name);
        QVERIFY2(target, qPrintable(name + QStringLiteral(" is not shown")));
        input::click(view(), target);
    }

    // Waits for the body view; on failure says what the controller reported.
    bool showsBody(HomeScreen::Body body, std::chrono::milliseconds timeout)
    {
        return waitUntil([&] { return home().body() == body; }, timeout);
    }
    QByteArray controllerError() const
    {
        return m_services->controller->errorMessage().value_or(QStringLiteral("no error")).toUtf8();
    }

    // The exit address the address echo service sees for a stream through the
    // local proxy's HTTP listener (CONNECT, then TLS to the echo service).
    QString echoThroughLocalProxy()
    {
        QNetworkAccessManager manager;
        manager.setProxy(QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), m_services->localProxy.http));
        QNetworkRequest request(QUrl(QStringLiteral("https://localhost:%1/").arg(m_echoPort)));
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.setCaCertificates(QSslCertificate::fromData(m_ca.caPem()));
        request.setSslConfiguration(tls);
        std::unique_ptr<QNetworkReply> reply(manager.get(request));
        if (!waitUntil([&] { return reply->isFinished(); }))
            return QStringLiteral("<no answer>");
        if (reply->error() != QNetworkReply::NoError)
            return QStringLiteral("<") + reply->errorString() + QStringLiteral(">");
        return QString::fromUtf8(reply->readAll()).trimmed();
    }

    // Opens the location chooser and picks the entry with this label.
    void chooseLocation(const QString &label)
    {
        QQuickItem *chooser = input::findVisibleWhere(view().contentItem(), [](QQuickItem *candidate) {
            return candidate->objectName().startsWith(QLatin1String("location-"));
        });
        QVERIFY(chooser);
        QVERIFY(chooser->isEnabled());
        input::click(view(), chooser);
        QQuickItem *entry = input::itemWithText(view(), label);
        QVERIFY2(entry && entry != chooser, qPrintable(label));
        input::click(view(), entry);
    }

    // The value the network card shows beside this label ("Your IP", "Location", "ISP").
    QString networkDetail(const QString &label)
    {
        QQuickItem *row = nullptr;
        waitUntil([&] {
            row = input::findVisibleWhere(view().contentItem(), [&](QQuickItem *candidate) {
                return candidate->property("value").isValid() && candidate->property("label").toString() == label;
            });
            return row != nullptr;
        }, 5s);
        return row ? row->property("value").toString() : QStringLiteral("<no %1 shown>").arg(label);
    }

    // What a screen reader announces for the flag on the network card.
    QString flagLabel()
    {
        QQuickItem *flag = item(QStringLiteral("country-flag"));
        QAccessibleInterface *accessible = flag ? QAccessible::queryAccessibleInterface(flag) : nullptr;
        return accessible ? accessible->text(QAccessible::Name) : QStringLiteral("<no flag shown>");
    }

    // The exit's network as the window shows it, from the exit check and the
    // information service's lookup of the exit address.
    void expectExitNetworkShown(const TestExit &exit, const QString &place, const QString &provider,
                                const QString &flag)
    {
        QTRY_COMPARE_WITH_TIMEOUT(networkDetail(QStringLiteral("Your IP")), QString::fromLatin1(exit.address),
                                  kConnectTimeoutMs);
        QCOMPARE(networkDetail(QStringLiteral("Location")), place);
        QCOMPARE(networkDetail(QStringLiteral("ISP")), provider);
        QCOMPARE(flagLabel(), flag);
    }

    // The labels of the header menu's entries, the menu closed again.
    QStringList menuLabels()
    {
        click(QStringLiteral("menu-button"));
        QStringList labels;
        if (!item(QStringLiteral("menu-5")))
            return {QStringLiteral("<menu not shown>")};
        for (int action = 0; action <= 5; ++action) {
            if (QQuickItem *entry = input::findVisible(view().contentItem(), QStringLiteral("menu-%1").arg(action)))
                labels.append(textOf(entry));
        }
        input::key(view(), Qt::Key_Escape);
        input::gone(view(), QStringLiteral("menu-5"));
        return labels;
    }

    void expectProxyRestored()
    {
        QCOMPARE(internetSetting(QStringLiteral("ProxyEnable")), QStringLiteral("REG_DWORD    0x0"));
        QCOMPARE(internetSetting(QStringLiteral("ProxyServer")), QStringLiteral("REG_SZ    corp-proxy:8080"));
    }

private slots:
    void initTestCase()
    {
        m_dir = std::make_unique<QTemporaryDir>();
        QVERIFY(m_dir->isValid());

        m_network = std::make_unique<LocalRelayNetwork>(m_ca);
        const RelayPorts relay = m_network->startRelay();
        const quint16 infoPort = m_network->startInfo();
        m_echoPort = m_network->startEcho();
        const QString ports = QStringLiteral("80,443,%1").arg(m_echoPort);
        m_tokyo = m_network->startAgent(QString::fromLatin1(kTokyoExit.token), QString::fromLatin1(kTokyoExit.address),
                                        true, ports);
        m_berlin = m_network->startAgent(QString::fromLatin1(kBerlinExit.token),
                                         QString::fromLatin1(kBerlinExit.address), true, ports);
        QVERIFY(m_tokyo->waitForErrorText(QStringLiteral("sharing is active")));
        QVERIFY(m_berlin->waitForErrorText(QStringLiteral("sharing is active")));

        m_services = std::make_unique<ProductServices>(m_dir->path(), m_ca.caPem(),
                                                       devnetAddresses(relay, infoPort, m_echoPort),
                                                       QStringLiteral("devnet-desktop"), 7u);
        // The installer recorded the relay's consent version; the user has a proxy of their own.
        writeBytes(m_services->localFolder() + QStringLiteral("/OrvexProxy/provisioning/sharing-consent.version"),
                   "2025-03");
        setInternetSetting(QStringLiteral("ProxyEnable"), QStringLiteral("REG_DWORD"), QStringLiteral("0"));
        setInternetSetting(QStringLiteral("ProxyServer"), QStringLiteral("REG_SZ"), QStringLiteral("corp-proxy:8080"));

        m_channel = std::make_unique<WindowChannel>(QStringLiteral("io.orvexproxy/window"));
        m_app = std::make_unique<OrvexProxyApp>(OrvexProxyAppServices{
            *m_services->controller, m_channel->library(), m_services->clock, [] { return QStringLiteral("1.8.6"); },
            [](const QUrl &) { return true; }, [] {}});
        m_view = std::make_unique<QQuickView>();
        m_view->resize(420, 700);
        m_app->start(*m_view);
        m_view->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_view.get()));
    }

    void cleanupTestCase()
    {
        if (m_app && m_app->homeScreen())
            runTask(m_app->shutdown());
        m_view.reset();
        m_app.reset();
        m_channel.reset();
        m_services.reset();
        m_tokyo.reset();
        m_berlin.reset();
        m_network.reset();
    }

    void activationWithAnInviteCodeAndSharing()
    {
        // The installer took the terms, so the window starts with the device:
        // this relay wants an invite code.
        QVERIFY2(showsBody(HomeScreen::Activation, 10s), controllerError());
        QVERIFY(input::itemWithText(view(), QStringLiteral("An invite code is required to activate this device.")));
        click(QStringLiteral("invite-code"));
        input::type(view(), QStringLiteral("INVITE-42"));
        input::key(view(), Qt::Key_Return);

        // Registered, consent on record: the device's own agent shares.
        QVERIFY2(showsBody(HomeScreen::Ready, 20s), controllerError());
        QTRY_COMPARE_WITH_TIMEOUT(textOf(item(QStringLiteral("relay-pill"))), QStringLiteral("Available"), 20000);
        QVERIFY(m_services->runtime->contributorRunning());
        QCOMPARE(textOf(item(QStringLiteral("main-button"))), QStringLiteral("Connect"));
        // The window offers to stop the sharing that runs.
        QCOMPARE(menuLabels().first(), QStringLiteral("Stop sharing"));
    }

    void connectToTokyoAndBrowseFromIt()
    {
        chooseLocation(QStringLiteral("Tokyo, Japan"));
        QTRY_COMPARE(m_services->controller->selectedLocationKey(),
                     locationKey(QStringLiteral("JP"), QStringLiteral("Tokyo")));
        click(QStringLiteral("main-button"));

        QTRY_COMPARE_WITH_TIMEOUT(textOf(item(QStringLiteral("main-button"))), QStringLiteral("Disconnect"),
                                  kConnectTimeoutMs);
        // The window shows the Tokyo agent's address as the one traffic leaves from.
        QCOMPARE(textOf(item(QStringLiteral("headline"))), QStringLiteral("Tokyo, Japan"));
        expectExitNetworkShown(kTokyoExit, QStringLiteral("Tokyo, Japan"), QStringLiteral("Tokyo Net"),
                               QStringLiteral("Flag of Japan"));
        QCOMPARE(internetSetting(QStringLiteral("ProxyServer")), QStringLiteral("REG_SZ    127.0.0.1:%1").arg(m_services->localProxy.http));
        QCOMPARE(echoThroughLocalProxy(), QString::fromLatin1(kTokyoExit.address));
    }

    void switchingLocationWhileConnectedMovesTheExit()
    {
        chooseLocation(QStringLiteral("Berlin, Germany"));
        QTRY_COMPARE_WITH_TIMEOUT(m_services->controller->exitAddress(), QString::fromLatin1(kBerlinExit.address),
                                  kConnectTimeoutMs);
        expectExitNetworkShown(kBerlinExit, QStringLiteral("Berlin, Germany"), QStringLiteral("Berlin Net"),
                               QStringLiteral("Flag of Germany"));
        QCOMPARE(textOf(item(QStringLiteral("main-button"))), QStringLiteral("Disconnect"));
        QCOMPARE(echoThroughLocalProxy(), QString::fromLatin1(kBerlinExit.address));
    }

    void relayAwayWhileConnectedShowsTheCountdownAndComesBack()
    {
        m_network->stopRelay();
        // The next background refresh finds no relay.
        m_services->clock.advance(AppController::kRefreshPeriod);
        QVERIFY2(showsBody(HomeScreen::RelayOffline, 10s), controllerError());
        QCOMPARE(textOf(item(QStringLiteral("relay-pill"))), QStringLiteral("Offline"));
        QCOMPARE(textOf(item(QStringLiteral("retry-status"))),
                 QStringLiteral("Trying again in %1 seconds").arg(HomeScreen::kRelayRetrySeconds));
        m_services->clock.advance(1s);
        QCOMPARE(textOf(item(QStringLiteral("retry-status"))),
                 QStringLiteral("Trying again in %1 seconds").arg(HomeScreen::kRelayRetrySeconds - 1));

        // Back on the same ports; the countdown's end retries without a click.
        m_network->startRelay();
        for (int second = 1; second < HomeScreen::kRelayRetrySeconds; ++second)
            m_services->clock.advance(1s);
        QVERIFY2(showsBody(HomeScreen::Ready, 10s), controllerError());
        QTRY_COMPARE_WITH_TIMEOUT(textOf(item(QStringLiteral("relay-pill"))), QStringLiteral("Available"), 20000);
        QVERIFY(input::gone(view(), QStringLiteral("retry-status")));

        // The connection lasted through the outage and carries traffic again;
        // the device's own agent found the relay again and shares.
        QTRY_VERIFY_WITH_TIMEOUT(m_services->runtime->contributorRunning(), 20000);
        QTRY_VERIFY_WITH_TIMEOUT(m_services->controller->communityStatus().sharingActive, 20000);
        QCOMPARE(textOf(item(QStringLiteral("main-button"))), QStringLiteral("Disconnect"));
        QCOMPARE(internetSetting(QStringLiteral("ProxyServer")), QStringLiteral("REG_SZ    127.0.0.1:%1").arg(m_services->localProxy.http));
        expectExitNetworkShown(kBerlinExit, QStringLiteral("Berlin, Germany"), QStringLiteral("Berlin Net"),
                               QStringLiteral("Flag of Germany"));
        QTRY_COMPARE_WITH_TIMEOUT(echoThroughLocalProxy(), QString::fromLatin1(kBerlinExit.address), 20000);
    }
    void disconnectRestoresTheUserProxy()
    {
        click(QStringLiteral("main-button"));
        QTRY_COMPARE_WITH_TIMEOUT(textOf(item(QStringLiteral("main-button"))), QStringLiteral("Connect"), 10000);
        QVERIFY(!m_services->controller->connected());
        expectProxyRestored();
        QVERIFY(echoThroughLocalProxy().startsWith(QLatin1Char('<')));
        // Sharing goes on without the connection, as the window says.
        QVERIFY(m_services->runtime->contributorRunning());
        QCOMPARE(menuLabels().first(), QStringLiteral("Stop sharing"));
    }

};

QTEST_MAIN(WindowOnLocalRelayTest)
#include "test_window_on_local_relay.moc"
