// What the window decides from the controller's state: the body view, the
// texts, colours that tell a state, enabled states and the menu.
#include "screens/terms_reflow.h"
#include "screens/view_rules.h"
#include "support/fake_services.h"

#include <QtTest>

#include <functional>

using namespace orvex;
using namespace orvex::rules;
using namespace orvex::test;

using Tweak = std::function<void(ScreenFacts &)>;
// Each type named here becomes known to QMetaType, which QTest::addColumn and QFETCH need for
// every column type in the data tables below.
Q_DECLARE_METATYPE(Tweak)
Q_DECLARE_METATYPE(orvex::ScreenFacts)
Q_DECLARE_METATYPE(orvex::rules::BodyView)
Q_DECLARE_METATYPE(orvex::rules::RelayPill)
Q_DECLARE_METATYPE(orvex::rules::StateTone)
Q_DECLARE_METATYPE(std::optional<QString>)
Q_DECLARE_METATYPE(orvex::rules::MenuAction)
Q_DECLARE_METATYPE(QList<orvex::rules::MenuAction>)

namespace {

// The third field is the display label that the chooser and headline rows expect word for word,
// for example "Germany — Berlin" for kBerlin.
const ExitLocation kBerlin{QStringLiteral("DE"), QStringLiteral("Berlin"), QStringLiteral("Germany — Berlin")};
const ExitLocation kParis{QStringLiteral("FR"), QStringLiteral("Paris"), QStringLiteral("France — Paris")};

// A registered device on a home network with a reachable relay, two
// locations and sharing confirmed: the state in which connecting is possible.
ScreenFacts readyFacts()
{
    // Every flag that gates connecting starts true here, so a data row can switch off exactly one
    // of them and show the effect of that gate alone.
    ScreenFacts facts;
    facts.initialized = true;
    facts.registered = true;
    facts.relayReachable = true;
    facts.canShare = true;
    facts.sharing = true;
    facts.sharingActive = true;
    facts.available = true;
    facts.networkEligibility = homeNetwork();
    facts.locations = {kBerlin, kParis};
    // Starting on the random key is why the chooser still reports "random" when the connection
    // actually reached Paris.
    facts.selectedLocationKey = kRandomLocationKey;
    return facts;
}

// Connected on top of readyFacts, through Paris while the selection stays on random, so the
// headline rows can tell the place reached from the place chosen.
ScreenFacts connectedFacts()
{
    ScreenFacts facts = readyFacts();
    facts.connected = true;
    facts.connectedLocation = kParis;
    // The network card shows this address alone until connectedNetwork is filled in, as the "exit
    // record not yet known" row expects.
    facts.exitAddress = QStringLiteral("203.0.113.7");
    facts.connectedAt = QDateTime(QDate(2026, 1, 1), QTime(11, 0));
    return facts;
}

// facts is taken by value, so the tweak edits a copy and the shared base (ready, stopped,
// connected) stays unchanged for the rows after it.
ScreenFacts with(ScreenFacts facts, const Tweak &tweak)
{
    tweak(facts);
    return facts;
}

// Builds an eligible record; passing an empty city or country lets the network card rows check how
// the Location line is built from whichever part is present.
NetworkEligibility place(const QString &city, const QString &country, const QString &isp = {},
                         const QString &code = {})
{
    NetworkEligibility network;
    network.eligible = true;
    // This is the same address that homeNetwork() yields, so "Your IP" reads the same in every
    // card row and only Location and ISP change from row to row.
    network.publicIp = QStringLiteral("198.51.100.20");
    network.city = city;
    network.country = country;
    network.isp = isp;
    network.countryCode = code;
    return network;
}

} // namespace

// Each slot that has a _data twin runs once per newRow, and QFETCH reads that row's values by the
// names given to addColumn.
class ViewRulesTest : public QObject
{
    Q_OBJECT

private slots:
    // Precedence of the body view: start-up beats terms, and terms beats an offline relay. For a
    // registered device, an offline relay beats a required update, which beats a blocked network.
    // An unregistered device sees BlockedNetwork only when the network is refused; otherwise it
    // sees Activation, even with the relay offline or an update required.
    void bodySelection_data()
    {
        QTest::addColumn<ScreenFacts>("facts");
        QTest::addColumn<BodyView>("expected");
        const ScreenFacts ready = readyFacts();
        const auto blocked = [](ScreenFacts &f) { f.networkEligibility = refusedNetwork(); };
        const auto offline = [](ScreenFacts &f) { f.relayOffline = true; };
        const auto required = [](ScreenFacts &f) { f.updateRequired = true; };
        // Each lambda names one gate; rows capture them by reference so that several gates can be
        // combined in one tweak.
        const auto unregistered = [](ScreenFacts &f) { f.registered = false; };

        // Leaving initialized false gives Checking even while needsTerms and an offline relay also
        // hold.
        QTest::newRow("1 not initialized, whatever else holds")
            << with(ready, [&](ScreenFacts &f) { f.initialized = false; f.needsTerms = true; offline(f); }) << BodyView::Checking;
        QTest::newRow("2 terms before an offline relay")
            << with(ready, [&](ScreenFacts &f) { f.needsTerms = true; offline(f); }) << BodyView::Terms;
        QTest::newRow("3 offline hides a required update and a blocked network")
            << with(ready, [&](ScreenFacts &f) { offline(f); required(f); blocked(f); }) << BodyView::RelayOffline;
        QTest::newRow("4 required update hides a blocked network")
            << with(ready, [&](ScreenFacts &f) { required(f); blocked(f); }) << BodyView::UpdateRequired;
        // A stored offer whose required flag is set gates like updateRequired, while the next row
        // shows that an optional offer leaves Ready.
        QTest::newRow("4 an offer marked required")
            << with(ready, [](ScreenFacts &f) { f.availableUpdate = sampleUpdate(true); }) << BodyView::UpdateRequired;
        QTest::newRow("an optional offer is no gate")
            << with(ready, [](ScreenFacts &f) { f.availableUpdate = sampleUpdate(false); }) << BodyView::Ready;
        QTest::newRow("5 blocked network, registered") << with(ready, blocked) << BodyView::BlockedNetwork;
        QTest::newRow("6 ready") << ready << BodyView::Ready;
        // Resetting the optional classification means the network is unknown, and that still gives
        // Ready: only a refusal blocks.
        QTest::newRow("6 an absent classification never blocks")
            << with(ready, [](ScreenFacts &f) { f.networkEligibility.reset(); }) << BodyView::Ready;
        QTest::newRow("7 unregistered on a blocked network")
            << with(ready, [&](ScreenFacts &f) { unregistered(f); blocked(f); }) << BodyView::BlockedNetwork;
        QTest::newRow("8 unregistered") << with(ready, unregistered) << BodyView::Activation;
        // For an unregistered device, Activation outranks both the offline relay and the required
        // update that would otherwise win.
        QTest::newRow("8 unregistered, relay offline and update required")
            << with(ready, [&](ScreenFacts &f) { unregistered(f); offline(f); required(f); }) << BodyView::Activation;
    }

    void bodySelection()
    {
        QFETCH(ScreenFacts, facts);
        QFETCH(BodyView, expected);
        QCOMPARE(selectBody(facts), expected);
    }

    // The pill reads Checking before start-up ends, even when the relay is offline. Once started,
    // an offline relay gives Offline in Warning tone, available gives Available and anything else
    // gives Ready, the last two in Plain tone.
    void relayPillCase_data()
    {
        QTest::addColumn<ScreenFacts>("facts");
        QTest::addColumn<RelayPill>("expected");
        QTest::addColumn<QString>("label");
        QTest::addColumn<StateTone>("tone");
        const ScreenFacts ready = readyFacts();
        QTest::newRow("offline before start-up ends")
            << with(ready, [](ScreenFacts &f) { f.initialized = false; f.relayOffline = true; }) << RelayPill::Checking
            << "Checking" << StateTone::Plain;
        QTest::newRow("offline") << with(ready, [](ScreenFacts &f) { f.relayOffline = true; }) << RelayPill::Offline
                                 << "Offline" << StateTone::Warning;
        QTest::newRow("sharing confirmed") << ready << RelayPill::Available << "Available" << StateTone::Plain;
        // sharing and sharingActive stay true here; clearing available alone moves the pill from
        // Available to Ready.
        QTest::newRow("sharing not confirmed")
            << with(ready, [](ScreenFacts &f) { f.available = false; }) << RelayPill::Ready << "Ready"
            << StateTone::Plain;
    }

    void relayPillCase()
    {
        QFETCH(ScreenFacts, facts);
        QFETCH(RelayPill, expected);
        QFETCH(QString, label);
        QFETCH(StateTone, tone);
        QCOMPARE(relayPill(facts), expected);
        // The label and tone functions take the pill rather than the facts, so they are checked
        // through relayPill's result.
        QCOMPARE(relayPillLabel(relayPill(facts)), label);
        QCOMPARE(relayPillTone(relayPill(facts)), tone);
    }

    void connectionPillTone_data()
    {
        QTest::addColumn<bool>("connected");
        QTest::addColumn<StateTone>("tone");
        QTest::newRow("connected") << true << StateTone::Success;
        QTest::newRow("not connected") << false << StateTone::Neutral;
    }

    void connectionPillTone()
    {
        QFETCH(bool, connected);
        QFETCH(StateTone, tone);
        // The rules:: qualifier is needed because this slot has the same name, and inside the
        // class the member would hide the free function.
        QCOMPARE(rules::connectionPillTone(connected), tone);
    }

    // Only the presence of the optional message counts: an empty string still shows the line.
    // activationErrorShown, tested further down, treats empty text as absent instead.
    void errorLineShownWhenAMessageIsPresent_data()
    {
        QTest::addColumn<std::optional<QString>>("errorMessage");
        QTest::addColumn<bool>("shown");
        QTest::newRow("no message") << std::optional<QString>() << false;
        QTest::newRow("empty message") << std::optional<QString>(QString()) << true;
        QTest::newRow("message") << std::optional<QString>(QStringLiteral("Relay says no")) << true;
    }

    void errorLineShownWhenAMessageIsPresent()
    {
        QFETCH(std::optional<QString>, errorMessage);
        QFETCH(bool, shown);
        // Each row starts fresh from readyFacts, so errorMessage is the only field that differs
        // between rows.
        QCOMPARE(errorLineShown(with(readyFacts(), [&](ScreenFacts &f) { f.errorMessage = errorMessage; })), shown);
    }

    void accessibleNames()
    {
        // The caller passes text that is already formatted; these functions only add a fixed
        // prefix to it.
        QCOMPARE(elapsedAccessibleName(QStringLiteral("00:01:05")), QStringLiteral("Connected for 00:01:05"));
        QCOMPARE(versionAccessibleName(QStringLiteral("1.8.6")), QStringLiteral("Version 1.8.6"));
        QCOMPARE(relayPillAccessibleName(RelayPill::Offline), QStringLiteral("Relay status: Offline"));
    }

    // The time is cut down to whole seconds, not rounded: 999 ms gives 00:00:00 and 59 min 59.999
    // s gives 00:59:59. Hours neither wrap at 24 nor stop at two digits, so 100 hours prints as
    // 100:00:00.
    void elapsedTime_data()
    {
        QTest::addColumn<qint64>("millisecondsAgo");
        QTest::addColumn<QString>("expected");
        QTest::newRow("just now") << qint64(0) << "00:00:00";
        QTest::newRow("under a second") << qint64(999) << "00:00:00";
        // (3600 + 120 + 3) × 1000 = 3,723,000 ms, which is 1 h, 2 min and 3 s.
        QTest::newRow("1 h 2 min 3 s") << qint64((3600 + 120 + 3) * 1000) << "01:02:03";
        QTest::newRow("59:59 ends a minute") << qint64((59 * 60 + 59) * 1000 + 999) << "00:59:59";
        QTest::newRow("exactly 100 hours") << qint64(100LL * 3600 * 1000) << "100:00:00";
    }

    void elapsedTime()
    {
        QFETCH(qint64, millisecondsAgo);
        QFETCH(QString, expected);
        // now is fixed and the start is derived from it, so the result never depends on the real
        // clock.
        const QDateTime now(QDate(2026, 3, 1), QTime(9, 30));
        QCOMPARE(formatElapsed(now.addMSecs(-millisecondsAgo), now), expected);
    }

    void elapsedTimeWithoutStart()
    {
        // With no start time the result is the zero text rather than an empty string.
        QCOMPARE(formatElapsed(std::nullopt, QDateTime(QDate(2026, 3, 1), QTime(9, 30))), QStringLiteral("00:00:00"));
    }

    // A line whose visible length is 55 or more joins the next line with one space, and a shorter
    // line keeps its break. Trailing white space, including no-break and ideographic spaces, is
    // not counted, and leading white space on a joined line is dropped. CRLF is read as LF, runs
    // of blank lines shrink to one, and outer blank lines are trimmed.
    void termsReflow_data()
    {
        QTest::addColumn<QString>("raw");
        QTest::addColumn<QString>("expected");
        // The lengths straddle the threshold: 54 keeps its break, 55 joins, and 60 lies clearly
        // above it.
        const QString sixty(60, QLatin1Char('a'));
        const QString fiftyFour(54, QLatin1Char('b'));
        const QString fiftyFive(55, QLatin1Char('c'));
        QTest::newRow("long lines join into one paragraph per block")
            << sixty + "\n" + sixty + "\n\n" + sixty + "\n" + sixty
            << sixty + " " + sixty + "\n\n" + sixty + " " + sixty;
        QTest::newRow("a line of 54 ends its line") << fiftyFour + "\nnext" << fiftyFour + "\nnext";
        // The three leading spaces of "next" vanish, so the join yields exactly one space.
        QTest::newRow("a line of 55 joins the next") << fiftyFive + "\n   next" << fiftyFive + " next";
        // The raw line is 60 characters but only 50 are visible, so it keeps its break and loses
        // its spaces.
        QTest::newRow("trailing spaces do not count")
            << QString(50, QLatin1Char('d')) + QString(10, QLatin1Char(' ')) + "\nnext"
            << QString(50, QLatin1Char('d')) + "\nnext";
        QTest::newRow("Windows line ends") << sixty + "\r\n" + sixty + "\r\n\r\nend" << sixty + " " + sixty + "\n\nend";
        // Five newlines mean four blank lines, and they shrink to a single "\n\n".
        QTest::newRow("four blank lines become one") << "one\n\n\n\n\ntwo" << "one\n\ntwo";
        // The outer no-break and ideographic spaces are trimmed along with the blank lines.
        // "first" has only five characters, so it keeps its break before "last".
        QTest::newRow("outer white space and blank lines go")
            << "\n\n\u00a0 first\nlast \u3000\n\n" << "first\nlast";
        QTest::newRow("no-break space and ideographic space are white space")
            << fiftyFour + "\u00a0\u00a0\nnext" << fiftyFour + "\nnext";
        QTest::newRow("empty") << "" << "";
    }

    void termsReflow()
    {
        QFETCH(QString, raw);
        QFETCH(QString, expected);
        QCOMPARE(reflowTerms(raw), expected);
    }

    // Mixed text checked as a whole: 70-character lines that join, short lines that keep their
    // breaks, a blank separator and a trailing newline must all reflow the same under either line
    // ending.
    void windowsAndUnixLineEndsAgree()
    {
        const QString unix = QStringLiteral("%1\n%1\n\nshort line\nanother\n").arg(QString(70, QLatin1Char('x')));
        QString windows = unix;
        // Every \n is replaced, so the blank separator also becomes \r\n\r\n.
        windows.replace(QStringLiteral("\n"), QStringLiteral("\r\n"));
        QCOMPARE(reflowTerms(windows), reflowTerms(unix));
    }

    // StartSharing appears only while sharing is stopped, the network is classified and eligible,
    // the relay is reachable and canShare holds; losing any one of these removes it. StopSharing
    // appears while sharing and not connected, and no sharing entry appears while connected.
    void menu_data()
    {
        QTest::addColumn<ScreenFacts>("facts");
        QTest::addColumn<QList<MenuAction>>("sharingEntries");
        // Both sharing flags are cleared, so each row below removes exactly one more condition
        // from an otherwise startable state.
        const ScreenFacts stopped = with(readyFacts(), [](ScreenFacts &f) { f.sharing = false; f.sharingActive = false; });
        QTest::newRow("sharing stopped on an eligible network") << stopped << QList<MenuAction>{MenuAction::StartSharing};
        QTest::newRow("ineligible network")
            << with(stopped, [](ScreenFacts &f) { f.networkEligibility = refusedNetwork(); }) << QList<MenuAction>{};
        QTest::newRow("no classification")
            << with(stopped, [](ScreenFacts &f) { f.networkEligibility.reset(); }) << QList<MenuAction>{};
        QTest::newRow("relay unreachable")
            << with(stopped, [](ScreenFacts &f) { f.relayReachable = false; }) << QList<MenuAction>{};
        QTest::newRow("no contributor token")
            << with(stopped, [](ScreenFacts &f) { f.canShare = false; }) << QList<MenuAction>{};
        QTest::newRow("sharing, not connected") << readyFacts() << QList<MenuAction>{MenuAction::StopSharing};
        QTest::newRow("sharing and connected") << connectedFacts() << QList<MenuAction>{};
    }

    void menu()
    {
        QFETCH(ScreenFacts, facts);
        QFETCH(QList<MenuAction>, sharingEntries);
        // The four fixed entries follow in every row, so each row only lists the sharing part that
        // comes before them.
        const QList<MenuAction> expected = sharingEntries
            + QList<MenuAction>{MenuAction::Terms, MenuAction::Privacy, MenuAction::Disclaimer, MenuAction::About};
        QCOMPARE(menuEntries(facts), expected);
    }

    void menuLabels()
    {
        QStringList labels;
        // The labels are collected in the enum's listed order, so any label change shows up as a
        // mismatch at a known position.
        for (MenuAction action : {MenuAction::StartSharing, MenuAction::StopSharing, MenuAction::Terms,
                                  MenuAction::Privacy, MenuAction::Disclaimer, MenuAction::About})
            labels.append(menuEntryLabel(action));
        QCOMPARE(labels, (QStringList{"Start sharing", "Stop sharing", "Terms of Use", "Privacy Policy", "Disclaimer",
                                      "About OrvexProxy"}));
    }

    // Each row gives the headline, the main button's label, whether it is enabled and whether its
    // tone is Slate. Slate goes with being connected, and enabled Connect needs every gate:
    // locations present, relay reachable, network classified and eligible, canShare, and no
    // refresh running.
    void connectionCard_data()
    {
        QTest::addColumn<ScreenFacts>("facts");
        QTest::addColumn<QString>("headline");
        QTest::addColumn<QString>("buttonLabel");
        QTest::addColumn<bool>("buttonEnabled");
        QTest::addColumn<bool>("slate");
        const ScreenFacts ready = readyFacts();
        const ScreenFacts connected = connectedFacts();
        QTest::newRow("ready") << ready << "Ready to connect" << "Connect" << true << false;
        // busy while not connected shows "Connecting…" in both places and disables the button.
        QTest::newRow("connecting") << with(ready, [](ScreenFacts &f) { f.busy = true; }) << "Connecting…"
                                    << "Connecting…" << false << false;
        // The headline prefers connectedLocation (Paris) over the random choice that is still
        // selected.
        QTest::newRow("connected through random shows the place reached")
            << connected << "France — Paris" << "Disconnect" << true << true;
        // Without a recorded place, the headline falls back to selectedLocation's label, and the
        // next row shows the last fallback, "Connected".
        QTest::newRow("connected without a recorded place shows the choice")
            << with(connected, [](ScreenFacts &f) { f.connectedLocation.reset(); f.selectedLocation = kBerlin; })
            << "Germany — Berlin" << "Disconnect" << true << true;
        QTest::newRow("connected, nothing known")
            << with(connected, [](ScreenFacts &f) { f.connectedLocation.reset(); }) << "Connected" << "Disconnect"
            << true << true;
        // busy while connected gives "Disconnecting…" but keeps the button enabled, unlike the
        // connecting case.
        QTest::newRow("disconnecting stays pressable")
            << with(connected, [](ScreenFacts &f) { f.busy = true; }) << "France — Paris" << "Disconnecting…" << true
            << true;
        // An empty location list does not disable Disconnect, while the "no locations" row shows
        // that it does disable Connect.
        QTest::newRow("connected without locations")
            << with(connected, [](ScreenFacts &f) { f.locations.clear(); }) << "France — Paris" << "Disconnect" << true
            << true;
        QTest::newRow("no locations") << with(ready, [](ScreenFacts &f) { f.locations.clear(); }) << "Ready to connect"
                                      << "Connect" << false << false;
        // This row and the ones below each remove one gate; the headline stays "Ready to connect"
        // and only the button turns disabled.
        QTest::newRow("relay unreachable") << with(ready, [](ScreenFacts &f) { f.relayReachable = false; })
                                           << "Ready to connect" << "Connect" << false << false;
        QTest::newRow("network not classified") << with(ready, [](ScreenFacts &f) { f.networkEligibility.reset(); })
                                                << "Ready to connect" << "Connect" << false << false;
        QTest::newRow("network refused")
            << with(ready, [](ScreenFacts &f) { f.networkEligibility = refusedNetwork(); }) << "Ready to connect"
            << "Connect" << false << false;
        QTest::newRow("cannot share") << with(ready, [](ScreenFacts &f) { f.canShare = false; }) << "Ready to connect"
                                      << "Connect" << false << false;
        QTest::newRow("refreshing") << with(ready, [](ScreenFacts &f) { f.refreshing = true; }) << "Ready to connect"
                                    << "Connect" << false << false;
    }

    void connectionCard()
    {
        QFETCH(ScreenFacts, facts);
        QFETCH(QString, headline);
        QFETCH(QString, buttonLabel);
        QFETCH(bool, buttonEnabled);
        QFETCH(bool, slate);
        QCOMPARE(connectionHeadline(facts), headline);
        const MainButton button = mainButton(facts);
        QCOMPARE(button.label, buttonLabel);
        QCOMPARE(button.enabled, buttonEnabled);
        // Only whether the tone is Slate is checked, so the table needs no column of ButtonTone
        // values.
        QCOMPARE(button.tone == ButtonTone::Slate, slate);
    }

    // A desktop whose proxy setting is not switched: the window never claims
    // that the desktop uses the connection.
    void connectionPill_data()
    {
        QTest::addColumn<bool>("connected");
        QTest::addColumn<bool>("switched");
        QTest::addColumn<QString>("label");
        QTest::newRow("switched, connected") << true << true << "Connected";
        QTest::newRow("switched, not connected") << false << true << "Not connected";
        // Connected without the desktop switch reads "Proxy ready"; when not connected, the label
        // is the same either way.
        QTest::newRow("by hand, connected") << true << false << "Proxy ready";
        QTest::newRow("by hand, not connected") << false << false << "Not connected";
    }

    void connectionPill()
    {
        QFETCH(bool, connected);
        QFETCH(bool, switched);
        QFETCH(QString, label);
        QCOMPARE(connectionPillLabel(connected, switched), label);
    }

    // Where the proxy setting is not switched, the window tells what to set by hand.
    void proxySetByHand_data()
    {
        QTest::addColumn<ScreenFacts>("facts");
        QTest::addColumn<bool>("noticeShown");
        // The notice depends only on desktopProxySwitched: it shows whether or not a connection is
        // up.
        const auto byHand = [](ScreenFacts &f) { f.desktopProxySwitched = false; };
        QTest::newRow("switched, connected") << connectedFacts() << false;
        QTest::newRow("switched, not connected") << readyFacts() << false;
        QTest::newRow("by hand, connected") << with(connectedFacts(), byHand) << true;
        QTest::newRow("by hand, not connected") << with(readyFacts(), byHand) << true;
    }

    void proxySetByHand()
    {
        QFETCH(ScreenFacts, facts);
        QFETCH(bool, noticeShown);
        const ProxyByHandNotice notice = proxyByHandNotice(facts);
        QCOMPARE(notice.shown, noticeShown);
        // A hidden notice must carry no addresses; its title and text are not checked in that
        // case.
        if (!noticeShown) {
            QVERIFY(notice.addresses.isEmpty());
            return;
        }
        QCOMPARE(notice.title, QStringLiteral("Set the proxy by hand"));
        QCOMPARE(notice.text, QStringLiteral("OrvexProxy can’t switch this desktop’s proxy setting. While connected, "
                                             "point your browser or system proxy at:"));
        // Two fixed loopback entries, in this order: HTTP and HTTPS on port 1081, then SOCKS5 on
        // port 1080.
        QCOMPARE(notice.addresses.size(), 2);
        QCOMPARE(notice.addresses.at(0).label, QStringLiteral("HTTP and HTTPS proxy"));
        QCOMPARE(notice.addresses.at(0).value, QStringLiteral("127.0.0.1:1081"));
        QCOMPARE(notice.addresses.at(1).label, QStringLiteral("SOCKS5 proxy"));
        QCOMPARE(notice.addresses.at(1).value, QStringLiteral("127.0.0.1:1080"));
    }

    // Random comes first, then the locations in list order. An entry's value is either "random" or
    // the country code and city joined by a NUL character.
    void locationChooser()
    {
        ScreenFacts facts = connectedFacts();
        const QList<LocationEntry> entries = locationEntries(facts);
        QStringList labels;
        QStringList values;
        for (const LocationEntry &entry : entries) {
            labels.append(entry.label);
            values.append(entry.value);
        }
        QCOMPARE(labels, (QStringList{"Random", "Germany — Berlin", "France — Paris"}));
        QCOMPARE(values, (QStringList{"random", QStringLiteral("DE") + QChar(0) + "Berlin", QStringLiteral("FR") + QChar(0) + "Paris"}));
        // Connected through the random choice: the chooser still shows it.
        QCOMPARE(locationChooserValue(facts), QStringLiteral("random"));
        QCOMPARE(locationChooserText(facts), QStringLiteral("Random"));
        // The id is "location-", then the selected key, then "-" and the number of locations: key
        // "random" with 2 entries gives "location-random-2".
        QCOMPARE(locationChooserId(facts), QStringLiteral("location-random-2"));

        // locationKey builds the same code-NUL-city form as an entry's value, so the chooser then
        // shows "France — Paris".
        facts.selectedLocationKey = locationKey(QStringLiteral("FR"), QStringLiteral("Paris"));
        QCOMPARE(locationChooserId(facts), QStringLiteral("location-FR") + QChar(0) + QStringLiteral("Paris-2"));
        QCOMPARE(locationChooserText(facts), QStringLiteral("France — Paris"));

        // With no locations, value and text come back empty even though the key is still set, and
        // the id is still built, now with count 0.
        facts.locations.clear();
        QVERIFY(locationEntries(facts).isEmpty());
        QVERIFY(locationChooserValue(facts).isEmpty());
        QVERIFY(locationChooserText(facts).isEmpty());
        QCOMPARE(locationChooserId(facts), QStringLiteral("location-FR") + QChar(0) + QStringLiteral("Paris-0"));

        facts = readyFacts();
        // An empty key with locations present also gives empty value and text; there is no
        // fallback to Random.
        facts.selectedLocationKey.clear();
        QVERIFY(locationChooserValue(facts).isEmpty());
        QVERIFY(locationChooserText(facts).isEmpty());
    }

    // While connected, the card shows connectedNetwork if it is known, and otherwise only the exit
    // address. Once disconnected, it shows the own networkEligibility record again, even if
    // exitAddress is left over. A missing record, or one without an address, shows nothing.
    void networkCardRecord_data()
    {
        QTest::addColumn<ScreenFacts>("facts");
        QTest::addColumn<QStringList>("lines");   // "label=value"
        const NetworkEligibility exitRecord = place(QStringLiteral("Paris"), QStringLiteral("France"),
                                                    QStringLiteral("Exit ISP"), QStringLiteral("FR"));
        QTest::newRow("own network")
            << readyFacts() << QStringList{"Your IP=198.51.100.20", "Location=Berlin, Germany", "ISP=Home ISP"};
        QTest::newRow("exit record known")
            << with(connectedFacts(), [&](ScreenFacts &f) { f.connectedNetwork = exitRecord; })
            << QStringList{"Your IP=198.51.100.20", "Location=Paris, France", "ISP=Exit ISP"};
        QTest::newRow("exit record not yet known shows only the address")
            << connectedFacts() << QStringList{"Your IP=203.0.113.7"};
        QTest::newRow("exit address left over after the client stopped")
            << with(connectedFacts(), [](ScreenFacts &f) { f.connected = false; })
            << QStringList{"Your IP=198.51.100.20", "Location=Berlin, Germany", "ISP=Home ISP"};
        // Location reads "city, country" only when both are present; otherwise it shows whichever
        // part exists, and with neither the line is left out. The ISP line is also left out here
        // because place() defaults isp to empty.
        QTest::newRow("city without country")
            << with(readyFacts(), [](ScreenFacts &f) { f.networkEligibility = place(QStringLiteral("Lyon"), {}); })
            << QStringList{"Your IP=198.51.100.20", "Location=Lyon"};
        QTest::newRow("country without city")
            << with(readyFacts(), [](ScreenFacts &f) { f.networkEligibility = place({}, QStringLiteral("France")); })
            << QStringList{"Your IP=198.51.100.20", "Location=France"};
        QTest::newRow("neither city nor country")
            << with(readyFacts(), [](ScreenFacts &f) { f.networkEligibility = place({}, {}); })
            << QStringList{"Your IP=198.51.100.20"};
        QTest::newRow("no record") << with(readyFacts(), [](ScreenFacts &f) { f.networkEligibility.reset(); })
                                   << QStringList{};
        // failedLookup gives a record without an address, which counts as still checking, so no
        // record is shown.
        QTest::newRow("a record without address is still checking")
            << with(readyFacts(), [](ScreenFacts &f) { f.networkEligibility = NetworkEligibility::failedLookup(); })
            << QStringList{};
    }

    void networkCardRecord()
    {
        QFETCH(ScreenFacts, facts);
        QFETCH(QStringList, lines);
        const std::optional<NetworkEligibility> network = shownNetwork(facts);
        // An empty expected list stands for "no record shown", so presence must match whether any
        // lines are expected.
        QCOMPARE(network.has_value(), !lines.isEmpty());
        if (!network)
            return;
        QStringList shown;
        // The details come from the chosen record alone, so an exit record's ISP replaces Home ISP
        // in the connected row.
        for (const DetailLine &line : networkDetails(*network))
            shown.append(line.label + QLatin1Char('=') + line.value);
        QCOMPARE(shown, lines);
    }

    void flagName()
    {
        QCOMPARE(flagAccessibleName(QStringLiteral("France")), QStringLiteral("Flag of France"));
        // An empty country yields an empty name rather than a bare prefix.
        QVERIFY(flagAccessibleName(QString()).isEmpty());
    }

    void statusTexts()
    {
        // With the first argument false, the seconds are printed into a countdown; with it true,
        // the number is ignored and the text reads "Trying again…".
        QCOMPARE(relayRetryStatus(false, 12), QStringLiteral("Trying again in 12 seconds"));
        QCOMPARE(relayRetryStatus(false, 1), QStringLiteral("Trying again in 1 seconds"));
        QCOMPARE(relayRetryStatus(true, 7), QStringLiteral("Trying again…"));
        // With no detail, a fixed timeout sentence is shown; a given detail is passed through word
        // for word.
        QCOMPARE(relayTechnicalDetails(std::nullopt), QStringLiteral("The secure relay connection timed out."));
        QCOMPARE(relayTechnicalDetails(QStringLiteral("SocketException: refused")), QStringLiteral("SocketException: refused"));
        // For every button label here, true means work is in progress and picks the progress
        // wording.
        QCOMPARE(blockedNetworkButtonLabel(true), QStringLiteral("Checking…"));
        QCOMPARE(blockedNetworkButtonLabel(false), QStringLiteral("Check again"));
        QCOMPARE(acceptButtonLabel(true), QStringLiteral("Starting…"));
        QCOMPARE(acceptButtonLabel(false), QStringLiteral("Accept and continue"));
        QCOMPARE(activateButtonLabel(true), QStringLiteral("Activating…"));
        QCOMPARE(activateButtonLabel(false), QStringLiteral("Try again"));
        QCOMPARE(blockedCheckButtonLabel(true), QStringLiteral("Checking…"));
        QCOMPARE(blockedCheckButtonLabel(false), QStringLiteral("Check again"));
    }

    // activationCopy depends only on blocked: key icon or block icon with matching titles, and two
    // different bodies that both begin with "OrvexProxy ". The error shows only for an unblocked
    // device with non-empty text.
    void activationCopyAndError_data()
    {
        QTest::addColumn<bool>("blocked");
        QTest::addColumn<QString>("error");
        QTest::addColumn<QString>("icon");
        QTest::addColumn<QString>("title");
        QTest::addColumn<bool>("errorShown");
        QTest::newRow("activation, no failure") << false << QString() << "key" << "Activate this device" << false;
        QTest::newRow("activation, failure") << false << "No invitation." << "key" << "Activate this device" << true;
        // Empty text does not count as an error here, unlike errorLineShown, where an empty
        // message still shows the line.
        QTest::newRow("activation, empty failure text") << false << "" << "key" << "Activate this device" << false;
        QTest::newRow("blocked with a failure") << true << "Blocked." << "block" << "This device is blocked" << false;
    }

    void activationCopyAndError()
    {
        QFETCH(bool, blocked);
        QFETCH(QString, error);
        QFETCH(QString, icon);
        QFETCH(QString, title);
        QFETCH(bool, errorShown);
        ScreenFacts facts;
        facts.deviceBlocked = blocked;
        // A null QString (the first row) leaves errorMessage unset, while "" sets an empty
        // message, and isNull tells the two apart.
        if (!error.isNull())
            facts.errorMessage = error;
        const ActivationCopy copy = activationCopy(blocked);
        QCOMPARE(copy.icon, icon);
        QCOMPARE(copy.title, title);
        QVERIFY(copy.body.startsWith(QStringLiteral("OrvexProxy ")));
        // The blocked and unblocked bodies must differ, whatever their exact wording.
        QVERIFY(copy.body != activationCopy(!blocked).body);
        QCOMPARE(activationErrorShown(facts), errorShown);
    }

    // With no offer, the button checks for updates; with an offer stored, it installs; while
    // installing, it reads "Downloading…", is disabled and has action None. The action column is
    // an int because UpdateAction is not registered as a metatype above.
    void updateRequiredButtonCase_data()
    {
        QTest::addColumn<ScreenFacts>("facts");
        QTest::addColumn<QString>("label");
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<int>("action");
        const ScreenFacts required = with(readyFacts(), [](ScreenFacts &f) { f.updateRequired = true; });
        QTest::newRow("no offer") << required << "Check for updates" << true << int(UpdateAction::Check);
        QTest::newRow("offer stored") << with(required, [](ScreenFacts &f) { f.availableUpdate = sampleUpdate(true); })
                                      << "Download and install" << true << int(UpdateAction::Install);
        QTest::newRow("installing") << with(required, [](ScreenFacts &f) {
            f.availableUpdate = sampleUpdate(true);
            f.installingUpdate = true;
        }) << "Downloading…" << false << int(UpdateAction::None);
    }

    void updateRequiredButtonCase()
    {
        QFETCH(ScreenFacts, facts);
        QFETCH(QString, label);
        QFETCH(bool, enabled);
        QFETCH(int, action);
        const UpdateButton button = updateRequiredButton(facts);
        QCOMPARE(button.label, label);
        QCOMPARE(button.enabled, enabled);
        QCOMPARE(int(button.action), action);
    }

    void updateDialogTexts()
    {
        // The title puts the version string into a fixed sentence.
        AppUpdate update = sampleUpdate(false, QStringLiteral("2.0.1"));
        QCOMPARE(updateDialogTitle(update), QStringLiteral("OrvexProxy 2.0.1 is available"));
        // An offer from sampleUpdate without release notes gets the generic sentence, and notes
        // set afterwards are shown word for word.
        QCOMPARE(updateDialogContent(update), QStringLiteral("A newer version is ready to install."));
        update.releaseNotes = QStringLiteral("Faster connects.");
        QCOMPARE(updateDialogContent(update), QStringLiteral("Faster connects."));
    }
};

// The rules under test need no widgets, so the tests run with a QCoreApplication instead of a GUI
// application.
QTEST_GUILESS_MAIN(ViewRulesTest)
#include "test_view_rules.moc"
