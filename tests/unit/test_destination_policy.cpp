/*
 * Checks DestinationPolicy, which decides whether the exit agent may open a destination for the
 * relay. Each check returns an optional refusal text, and an empty optional means opened. The
 * address rows run every address through two policies: one built with false, which refuses every
 * special range, and one built with true, which also opens loopback, private and link-local
 * ranges. The home-network rows first install homeNetwork() through setHomeNetwork, so the
 * machine's own public addresses and subnets are refused too. The remaining tests cover
 * relay-reported addresses, local-only host names and the port allow list.
 */
#include "agent/destination_policy.h"
#include "agent/nat64_prefix.h"

#include <QtTest>

using orvex::companion::DestinationPolicy;
using orvex::companion::HomeNetwork;
using orvex::companion::InterfaceAddress;
using orvex::companion::NetworkPrefix;

namespace {

// Parses the text with asio's throwing overload, so a malformed row fails the test instead of
// yielding an empty address; the "%1" zone suffix on the link-local entry is accepted.
asio::ip::address ip(const char *text)
{
    return asio::ip::make_address(text);
}

// A contributor's machine: a public IPv4 subnet, a home /64, a link-local
// address with its zone, the loopback, and its network's NAT64 prefix.
HomeNetwork homeNetwork()
{
    HomeNetwork home = HomeNetwork::fromInterfaces({{ip("81.2.69.160"), 26},
                                                    {ip("2a02:8071:1234:5600::5"), 64},
                                                    {ip("fe80::1%1"), 64},
                                                    {ip("127.0.0.1"), 8},
                                                    {ip("::1"), 128}});
    // Set after fromInterfaces because the prefix comes from no interface; as a /96, the IPv4
    // destination sits in the last 32 bits of an address under it.
    home.nat64Prefixes = {{ip("2a02:8071:64::"), 96}};
    return home;
}

} // namespace

// Which addresses the exit agent opens for the relay, with and without the
// local test network's permission for local destinations.
class DestinationPolicyTest : public QObject
{
    Q_OBJECT

private slots:
    // Each row gives the range name expected in the refusal text, with empty meaning opened by
    // both policies, and whether the test-network policy opens it anyway.
    void addresses_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("range");          // empty: a public address, opened
        QTest::addColumn<bool>("testNetworkMayUse"); // allowed once local destinations are

        // Converts the Latin-1 literals into the QString columns, so every row below stays a
        // single call.
        const auto row = [](const char *name, const char *address, const char *range, bool testNetworkMayUse) {
            QTest::newRow(name) << QString::fromLatin1(address) << QString::fromLatin1(range) << testNetworkMayUse;
        };
        row("public IPv4", "93.184.216.34", "", true);
        row("public IPv6", "2a00:1450:4001:82b::200e", "", true);
        row("public IPv4, last before 198.18/15", "198.17.255.255", "", true);
        row("public IPv4, first after 198.18/15", "198.20.0.0", "", true);
        row("public IPv4, first after 100.64/10", "100.128.0.1", "", true);

        // Ranges marked false stay refused even with the test network's permission; only loopback,
        // private and link-local ones open.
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
        // IPv4 carried inside IPv6 (mapped, compatible, NAT64, 6to4, Teredo) is judged by the
        // embedded IPv4, and the range named is the embedded one's.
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
        // fec0::/10 runs from fec0:: through feff:ffff:…, so feff::1 is still inside it.
        row("site-local, top of fec0::/10", "feff::1", "private", true);
        row("unique local fc00::/7", "fd12:3456::1", "private", true);
        row("multicast ff00::/8", "ff02::1", "multicast", false);
        row("discard only 100::/64", "100::1", "reserved", false);
        row("documentation 2001:db8::/32", "2001:db8::1", "documentation", false);
        row("benchmarking 2001:2::/48", "2001:2::1", "benchmarking", false);
        row("6to4 relay anycast 192.88.99/24", "192.88.99.1", "reserved", false);
        // 3fff::/20 covers 3fff:0000 through 3fff:0fff, so 3fff:1000::1 in the next row falls just
        // past it.
        row("documentation 3fff::/20", "3fff:fff::1", "documentation", false);
        row("public, just past 3fff::/20", "3fff:1000::1", "", true);
        // 2001:20::/28 spans the second group 2001:20 through 2001:2f, so 2001:2f is its top and
        // 2001:30 is public.
        row("overlay identifiers 2001:20::/28", "2001:2f::1", "reserved", false);
        row("overlay identifiers 2001:10::/28", "2001:10::1", "reserved", false);
        row("public, just past 2001:20::/28", "2001:30::1", "", true);
        row("segment routing 5f00::/16", "5f00:1::1", "reserved", false);
    }

    // The expected text embeds parsed.to_string(), the canonical form asio prints, rather than the
    // row's text, so both sides format the address the same way.
    void addresses()
    {
        QFETCH(QString, address);
        QFETCH(QString, range);
        QFETCH(bool, testNetworkMayUse);
        const asio::ip::address parsed = asio::ip::make_address(address.toStdString());
        const QString expected = range.isEmpty() ? QString()
                                                 : QStringLiteral("destination %1 is in a %2 range")
                                                       .arg(QString::fromStdString(parsed.to_string()), range);

        // Allows only port 443, and false withholds local destinations, so every named range must
        // be refused with the expected text.
        const DestinationPolicy production({443}, false);
        QCOMPARE(QString::fromStdString(production.refuseAddress(parsed).value_or("")), expected);

        // Rows marked testNetworkMayUse must come back with no refusal here, and all others with
        // the same text as in production.
        const DestinationPolicy testNetwork({443}, true);
        QCOMPARE(QString::fromStdString(testNetwork.refuseAddress(parsed).value_or("")),
                 testNetworkMayUse ? QString() : expected);
    }

    // The contributor's own machine and networks, also when public.
    void homeNetworkAddresses_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("refusal");   // empty: opened
        const auto row = [](const char *name, const char *address, const char *refusal) {
            QTest::newRow(name) << QString::fromLatin1(address) << QString::fromLatin1(refusal);
        };
        // An exact own address gets its own wording; other addresses in the subnet name the
        // network in CIDR form.
        row("own IPv4 address", "81.2.69.160", "destination 81.2.69.160 is an address of this machine");
        row("first of the on-link subnet", "81.2.69.128",
            "destination 81.2.69.128 is on a network of this machine (81.2.69.128/26)");
        row("last of the on-link subnet", "81.2.69.191",
            "destination 81.2.69.191 is on a network of this machine (81.2.69.128/26)");
        // One below 128 and one above 191 leave the /26, so these public addresses are opened.
        row("just below the subnet", "81.2.69.127", "");
        row("just above the subnet", "81.2.69.192", "");
        row("own IPv6 address", "2a02:8071:1234:5600::5", "destination 2a02:8071:1234:5600::5 is an address of this machine");
        row("the home router, prefix::1", "2a02:8071:1234:5600::1",
            "destination 2a02:8071:1234:5600::1 is on a network of this machine (2a02:8071:1234:5600::/64)");
        row("the next /64", "2a02:8071:1234:5601::1", "");
        // Embedded forms report both the given address and the IPv4 it leads to, followed by the
        // same reason as for that IPv4 itself.
        row("IPv4-mapped own address", "::ffff:81.2.69.160",
            "destination ::ffff:81.2.69.160 leads to 81.2.69.160, which is an address of this machine");
        row("6to4 of the on-link subnet", "2002:5102:45b0::1",
            "destination 2002:5102:45b0::1 leads to 81.2.69.176, which is on a network of this machine (81.2.69.128/26)");
        // Under the home /96 NAT64 prefix the last 32 bits a01:203 read 10.1.2.3. That address is
        // private, so the reason is a range rather than the home network.
        row("own NAT64 prefix, private IPv4", "2a02:8071:64::a01:203",
            "destination 2a02:8071:64::a01:203 leads to 10.1.2.3, in a private range");
        row("own NAT64 prefix, the on-link subnet", "2a02:8071:64::5102:45aa",
            "destination 2a02:8071:64::5102:45aa leads to 81.2.69.170, which is on a network of this machine (81.2.69.128/26)");
        row("own NAT64 prefix, public IPv4", "2a02:8071:64::5db8:d822", "");
    }

    // Runs each row through a production policy and then a test-network policy, both with the same
    // home network installed.
    void homeNetworkAddresses()
    {
        QFETCH(QString, address);
        QFETCH(QString, refusal);
        DestinationPolicy policy({443}, false);
        policy.setHomeNetwork(homeNetwork());
        QCOMPARE(QString::fromStdString(policy.refuseAddress(ip(address.toLatin1().constData())).value_or("")), refusal);
        // The local test network's permission covers its ranges, never a public home network.
        DestinationPolicy testNetwork({443}, true);
        testNetwork.setHomeNetwork(homeNetwork());
        const bool testRange = refusal.contains(QLatin1String("private range"));
        QCOMPARE(QString::fromStdString(testNetwork.refuseAddress(ip(address.toLatin1().constData())).value_or("")),
                 testRange ? QString() : refusal);
    }

    void aPublicAddressTheRelayReportsIsRefusedForGood()
    {
        DestinationPolicy policy({443}, false);
        // Before it is reported, the address is public and opened.
        QVERIFY(!policy.refuseAddress(ip("62.4.5.6")));
        policy.addPublicAddress(ip("62.4.5.6"));
        policy.setHomeNetwork(homeNetwork());
        QCOMPARE(policy.refuseAddress(ip("62.4.5.6")).value_or(""), std::string("destination 62.4.5.6 is an address of this machine"));
        QVERIFY(!policy.refuseAddress(ip("62.4.5.7")));
    }

    void localNames_data()
    {
        QTest::addColumn<QString>("host");
        QTest::addColumn<QString>("refusal");   // empty: looked up
        const auto row = [](const char *host, const char *refusal) {
            QTest::newRow(host) << QString::fromLatin1(host) << QString::fromLatin1(refusal);
        };
        // The refusal names the host lower-cased with any trailing dot removed, as "NAS." and
        // "Printer.LOCAL." show.
        row("nas", "destination nas is a single-label name");
        row("NAS.", "destination nas is a single-label name");
        row("localhost", "destination localhost is a single-label name");
        row("printer.local", "destination printer.local is a local-only name");
        row("Printer.LOCAL.", "destination printer.local is a local-only name");
        row("a.localhost", "destination a.localhost is a local-only name");
        row("router.lan", "destination router.lan is a local-only name");
        row("box.home", "destination box.home is a local-only name");
        row("router.home.arpa", "destination router.home.arpa is a local-only name");
        row("db.internal", "destination db.internal is a local-only name");
        row("wiki.intranet", "destination wiki.intranet is a local-only name");
        row("mail.corp", "destination mail.corp is a local-only name");
        row("example.com", "");
        // Local suffixes match whole trailing labels only, so "local" as a leading label or
        // "homelocal" as part of a label does not trigger a refusal.
        row("local.example.com", "");
        row("homelocal.com", "");
        // A name without a dot is refused as single-label even when its text is not a known local
        // word.
        row("notlocal", "destination notlocal is a single-label name");
        row("10.1.2.3", "");   // literals are judged as addresses
        row("fe80::1", "");
    }

    void localNames()
    {
        QFETCH(QString, host);
        QFETCH(QString, refusal);
        // Production refuses these names; lookups for the names that pass then go through the
        // address checks.
        const DestinationPolicy policy({443}, false);
        QCOMPARE(QString::fromStdString(policy.refuseName(host.toStdString()).value_or("")), refusal);
        // The local test network reaches its services by such names.
        const DestinationPolicy testNetwork({443}, true);
        // The test-network policy refuses no name at all, since its services are reached by such
        // names.
        QVERIFY(!testNetwork.refuseName(host.toStdString()));
    }

    void onlyAllowedPorts()
    {
        // Only ports in the constructor's list pass, and any other port gets a refusal text naming
        // it.
        const DestinationPolicy policy({80, 443}, false);
        QVERIFY(!policy.refusePort(80));
        QVERIFY(!policy.refusePort(443));
        QCOMPARE(policy.refusePort(22).value_or(""), std::string("destination port 22 is not allowed"));
    }
};

QTEST_GUILESS_MAIN(DestinationPolicyTest)
#include "test_destination_policy.moc"
