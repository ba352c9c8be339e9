/*
 * Checks how the agent's picture of the local machine is built. HomeNetwork::fromInterfaces turns
 * (address, prefix length) pairs into the machine's own addresses and the deduplicated networks on
 * its links, and nat64PrefixesFrom turns the IPv6 answers of a discovery lookup into NAT64
 * prefixes; both run on inputs built here. The system interface source is read only inside a
 * network namespace of the test's own, and that test is skipped with the returned reason when the
 * namespace cannot be entered.
 */
#include "agent/home_network.h"
#include "agent/interface_source.h"
#include "agent/nat64_prefix.h"
#include "support/private_network.h"

#include <QtTest>

#include <algorithm>

using namespace orvex::companion;

namespace {

// make_address throws on text it cannot parse, so a mistyped row fails the test rather than giving
// an empty address.
asio::ip::address ip(const QString &text)
{
    return asio::ip::make_address(text.toStdString());
}

QStringList shown(const std::vector<NetworkPrefix> &prefixes)
{
    QStringList texts;
    for (const NetworkPrefix &prefix : prefixes)
        texts << QString::fromStdString(prefix.network.to_string()) + QLatin1Char('/') + QString::number(prefix.length);
    return texts;
}

} // namespace

// What the agent learns of the contributor's machine: its interfaces, the
// networks on their links and the local network's NAT64 prefix.
class HomeNetworkTest : public QObject
{
    Q_OBJECT

private slots:
    void onLinkPrefixesFromInterfaces()
    {
        const HomeNetwork home = HomeNetwork::fromInterfaces({{ip(QStringLiteral("81.2.69.160")), 26},
                                                              {ip(QStringLiteral("81.2.69.161")), 26},
                                                              {ip(QStringLiteral("2a02:8071:1234:5600:1:2:3:4")), 64},
                                                              {ip(QStringLiteral("fe80::1%2")), 64},
                                                              {ip(QStringLiteral("192.0.2.9")), 32},
                                                              {ip(QStringLiteral("::1")), 128}});
        QCOMPARE(home.ownAddresses.size(), std::size_t(6));
        // Index 3 is fe80::1%2: the own address is kept but prints without its scope.
        QCOMPARE(QString::fromStdString(home.ownAddresses[3].to_string()), QStringLiteral("fe80::1"));
        // Host routes put nothing on the link; two addresses of one subnet give it once.
        QCOMPARE(shown(home.onLinkPrefixes), (QStringList{QStringLiteral("81.2.69.128/26"),
                                                          QStringLiteral("2a02:8071:1234:5600::/64"),
                                                          QStringLiteral("fe80::/64")}));
    }

    void nat64PrefixesFromDiscovery_data()
    {
        QTest::addColumn<QStringList>("answers");
        QTest::addColumn<QStringList>("prefixes");
        // Both answers carry the well-known address after the same 96-bit prefix, ending c000:aa
        // and c000:ab, and the prefix is listed once.
        QTest::newRow("/96") << QStringList{QStringLiteral("2a02:8071:64::c000:aa"), QStringLiteral("2a02:8071:64::c000:ab")}
                             << QStringList{QStringLiteral("2a02:8071:64::/96")};
        // After a /64 the embedded bytes would begin at byte 8, which is zero and skipped: the
        // groups 00c0:0000:aa00 give byte 8 = 00, then c0 00 00 aa from bytes 9 to 12.
        QTest::newRow("/64, byte 8 skipped") << QStringList{QStringLiteral("2001:67c:1234:5678:c0:0:aa00:0")}
                                             << QStringList{QStringLiteral("2001:67c:1234:5678::/64")};
        QTest::newRow("/56") << QStringList{QStringLiteral("2001:67c:1234:56c0:0:aa:0:0")}
                             << QStringList{QStringLiteral("2001:67c:1234:5600::/56")};
        QTest::newRow("/48") << QStringList{QStringLiteral("2001:67c:1234:c000:0:aa00::")}
                             << QStringList{QStringLiteral("2001:67c:1234::/48")};
        QTest::newRow("/40") << QStringList{QStringLiteral("2001:67c:12c0:0:aa::")}
                             << QStringList{QStringLiteral("2001:67c:1200::/40")};
        QTest::newRow("/32") << QStringList{QStringLiteral("2001:67c:c000:aa::")}
                             << QStringList{QStringLiteral("2001:67c::/32")};
        QTest::newRow("the well-known prefix") << QStringList{QStringLiteral("64:ff9b::192.0.0.171")}
                                               << QStringList{QStringLiteral("64:ff9b::/96")};
        // An answer without the well-known address at any of the tried positions gives no prefix,
        // and an empty answer list gives none either.
        QTest::newRow("no well-known address in it") << QStringList{QStringLiteral("2a02:8071:64::5db8:d822")} << QStringList();
        QTest::newRow("no answer") << QStringList() << QStringList();
    }

    void nat64PrefixesFromDiscovery()
    {
        QFETCH(QStringList, answers);
        QFETCH(QStringList, prefixes);
        std::vector<asio::ip::address_v6> addresses;
        for (const QString &answer : answers)
            addresses.push_back(asio::ip::make_address_v6(answer.toStdString()));
        QCOMPARE(shown(nat64PrefixesFrom(addresses)), prefixes);
    }

    // The system's source reads what the system has: in a namespace of the
    // test's own, exactly the addresses the test gave its loopback.
    void theSystemSourceReadsTheInterfaces()
    {
        const QString why = orvex::test::enterPrivateNetwork();
        if (!why.isEmpty())
            QSKIP(qPrintable(why));
        QVERIFY(orvex::test::addInterfaceAddress(QStringLiteral("81.2.69.160/26")));
        QVERIFY(orvex::test::addInterfaceAddress(QStringLiteral("2a02:8071:1234:5600::5/64")));
        QStringList read;
        // Each entry is printed as address/length; sorting afterwards makes the comparison
        // independent of the order the system reports interfaces in.
        for (const InterfaceAddress &entry : systemInterfaceSource()->read())
            read << QString::fromStdString(entry.address.to_string()) + QLatin1Char('/') + QString::number(entry.prefixLength);
        read.sort();
        QCOMPARE(read, (QStringList{QStringLiteral("127.0.0.1/8"), QStringLiteral("2a02:8071:1234:5600::5/64"),
                                    QStringLiteral("81.2.69.160/26"), QStringLiteral("::1/128")}));
    }
};

QTEST_GUILESS_MAIN(HomeNetworkTest)
#include "test_home_network.moc"
