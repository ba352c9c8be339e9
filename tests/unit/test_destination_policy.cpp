#include "agent/destination_policy.h"

#include <QtTest>

using orvex::companion::DestinationPolicy;

// Which addresses the exit agent opens for the relay, with and without the
// local test network's permission for local destinations.
class DestinationPolicyTest : public QObject
{
    Q_OBJECT

private slots:
    void addresses_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("range");          // empty: a public address, opened
        QTest::addColumn<bool>("testNetworkMayUse"); // allowed once local destinations are

        const auto row = [](const char *name, const char *address, const char *range, bool testNetworkMayUse) {
            QTest::newRow(name) << QString::fromLatin1(address) << QString::fromLatin1(range) << testNetworkMayUse;
        };
        row("public IPv4", "93.184.216.34", "", true);
        row("public IPv6", "2a00:1450:4001:82b::200e", "", true);
        row("public IPv4, last before 198.18/15", "198.17.255.255", "", true);
        row("public IPv4, first after 198.18/15", "198.20.0.0", "", true);
        row("public IPv4, first after 100.64/10", "100.128.0.1", "", true);
        // Just outside each range, on both sides.
        row("public IPv4, last before 10/8", "9.255.255.255", "", true);
        row("public IPv4, first after 10/8", "11.0.0.1", "", true);
        row("public IPv4, last before 127/8", "126.255.255.255", "", true);
        row("public IPv4, first after 127/8", "128.0.0.1", "", true);
        row("public IPv4, last before 172.16/12", "172.15.255.255", "", true);
        row("public IPv4, first after 172.16/12", "172.32.0.1", "", true);
        row("public IPv4, last before 169.254/16", "169.253.255.255", "", true);
        row("public IPv4, first after 169.254/16", "169.255.0.1", "", true);
        row("public IPv4, last before 192.168/16", "192.167.255.255", "", true);
        row("public IPv4, first after 192.168/16", "192.169.0.1", "", true);
        row("public IPv4, last before 224/4", "223.255.255.255", "", true);

        row("this network 0/8", "0.1.2.3", "unspecified", false);
        row("loopback", "127.9.8.7", "loopback", true);
        row("private 10/8", "10.20.30.40", "private", true);
        row("private 172.16/12", "172.31.255.254", "private", true);
        row("private 192.168/16", "192.168.1.1", "private", true);
        row("carrier-grade NAT 100.64/10", "100.127.0.1", "private", true);
        row("link-local", "169.254.169.254", "link-local", true);
        row("protocol assignments 192.0.0/24", "192.0.0.8", "reserved", false);
        row("documentation 192.0.2/24", "192.0.2.1", "documentation", false);
        row("benchmarking 198.18/15, first half", "198.18.0.1", "benchmarking", false);
        row("benchmarking 198.18/15, second half", "198.19.255.254", "benchmarking", false);
        row("multicast 224/4", "239.255.255.250", "multicast", false);
        row("reserved 240/4", "240.0.0.1", "reserved", false);
        row("broadcast", "255.255.255.255", "broadcast", false);

        row("IPv6 unspecified", "::", "unspecified", false);
        row("IPv6 loopback", "::1", "loopback", true);
        row("IPv4-mapped loopback", "::ffff:127.0.0.1", "loopback", true);
        row("IPv4-mapped private", "::ffff:192.168.0.10", "private", true);
        row("IPv4-mapped public", "::ffff:93.184.216.34", "", true);
        row("IPv4-compatible loopback", "::127.0.0.1", "loopback", true);
        row("IPv4-compatible link-local", "::169.254.169.254", "link-local", true);
        row("IPv4-compatible benchmarking", "::198.18.0.1", "benchmarking", false);
        row("NAT64 loopback", "64:ff9b::127.0.0.1", "loopback", true);
        row("NAT64 private", "64:ff9b::10.0.0.1", "private", true);
        row("NAT64 broadcast", "64:ff9b::255.255.255.255", "broadcast", false);
        row("NAT64 public", "64:ff9b::93.184.216.34", "", true);
        row("NAT64 of a local network", "64:ff9b:1::a00:1", "private", true);
        row("6to4 of loopback", "2002:7f00:1::1", "loopback", true);
        row("6to4 of a private network", "2002:c0a8:101::1", "private", true);
        row("6to4 of a public address", "2002:5db8:d822::1", "", true);
        row("Teredo, client behind 10.0.0.1", "2001:0:4136:e378:8000:63bf:f5ff:fffe", "private", true);
        row("Teredo, public client", "2001:0:4136:e378:8000:63bf:a247:27dd", "", true);
        row("link-local fe80::/10", "fe80::1", "link-local", true);
        row("site-local fec0::/10", "fec0::1", "private", true);
        row("site-local, top of fec0::/10", "feff::1", "private", true);
        row("unique local fc00::/7", "fd12:3456::1", "private", true);
        row("multicast ff00::/8", "ff02::1", "multicast", false);
        row("discard only 100::/64", "100::1", "reserved", false);
        row("documentation 2001:db8::/32", "2001:db8::1", "documentation", false);
        row("benchmarking 2001:2::/48", "2001:2::1", "benchmarking", false);
    }

    void addresses()
    {
        QFETCH(QString, address);
        QFETCH(QString, range);
        QFETCH(bool, testNetworkMayUse);
        const asio::ip::address parsed = asio::ip::make_address(address.toStdString());
        const QString expected = range.isEmpty() ? QString()
                                                 : QStringLiteral("destination %1 is in a %2 range")
                                                       .arg(QString::fromStdString(parsed.to_string()), range);

        const DestinationPolicy production({443}, false);
        QCOMPARE(QString::fromStdString(production.refuseAddress(parsed).value_or("")), expected);

        const DestinationPolicy testNetwork({443}, true);
        QCOMPARE(QString::fromStdString(testNetwork.refuseAddress(parsed).value_or("")),
                 testNetworkMayUse ? QString() : expected);
    }

    // The agent opens a name only when none of the addresses it resolves to
    // is refused, wherever in the answer the refused one stands: the first
    // refused address is the reason.
    void everyAddressOfANameIsChecked_data()
    {
        QTest::addColumn<QStringList>("addresses");
        QTest::addColumn<QString>("refusal");            // empty: every address may be opened
        QTest::addColumn<QString>("testNetworkRefusal"); // the same with local destinations allowed
        QTest::newRow("public only, both families")
            << QStringList{"93.184.216.34", "2a00:1450:4001:82b::200e"} << "" << "";
        QTest::newRow("loopback after a public address")
            << QStringList{"93.184.216.34", "127.0.0.1"} << "destination 127.0.0.1 is in a loopback range" << "";
        QTest::newRow("private before a public address")
            << QStringList{"192.168.1.1", "93.184.216.34"} << "destination 192.168.1.1 is in a private range" << "";
        QTest::newRow("link-local among public addresses")
            << QStringList{"93.184.216.34", "169.254.169.254", "2a00:1450:4001:82b::200e"}
            << "destination 169.254.169.254 is in a link-local range" << "";
        QTest::newRow("IPv6 loopback after IPv4 public")
            << QStringList{"93.184.216.34", "::1"} << "destination ::1 is in a loopback range" << "";
        QTest::newRow("mapped private last")
            << QStringList{"2a00:1450:4001:82b::200e", "93.184.216.34", "::ffff:10.0.0.1"}
            << "destination ::ffff:10.0.0.1 is in a private range" << "";
        QTest::newRow("documentation after a private address")
            << QStringList{"93.184.216.34", "10.0.0.1", "192.0.2.1"} << "destination 10.0.0.1 is in a private range"
            << "destination 192.0.2.1 is in a documentation range";
        QTest::newRow("multicast last") << QStringList{"93.184.216.34", "127.0.0.1", "224.0.0.1"}
                                        << "destination 127.0.0.1 is in a loopback range"
                                        << "destination 224.0.0.1 is in a multicast range";
    }

    void everyAddressOfANameIsChecked()
    {
        QFETCH(QStringList, addresses);
        QFETCH(QString, refusal);
        QFETCH(QString, testNetworkRefusal);
        const auto firstRefusal = [&](const DestinationPolicy &policy) {
            for (const QString &address : addresses) {
                if (const auto reason = policy.refuseAddress(asio::ip::make_address(address.toStdString())))
                    return QString::fromStdString(*reason);
            }
            return QString();
        };
        QCOMPARE(firstRefusal(DestinationPolicy({443}, false)), refusal);
        QCOMPARE(firstRefusal(DestinationPolicy({443}, true)), testNetworkRefusal);
    }

    void onlyAllowedPorts()
    {
        const DestinationPolicy policy({80, 443}, false);
        QVERIFY(!policy.refusePort(80));
        QVERIFY(!policy.refusePort(443));
        QCOMPARE(policy.refusePort(22).value_or(""), std::string("destination port 22 is not allowed"));
    }
};

QTEST_GUILESS_MAIN(DestinationPolicyTest)
#include "test_destination_policy.moc"
