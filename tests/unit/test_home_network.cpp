#include "agent/destination_policy.h"
#include "agent/home_network.h"
#include "agent/home_network_monitor.h"
#include "agent/interface_source.h"
#include "agent/nat64_prefix.h"
#include "support/private_network.h"
#include "support/run_task.h"

#include <QTemporaryDir>
#include <QtTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>

using namespace orvex::companion;
using namespace std::chrono_literals;

namespace {

// The addresses the test gives the machine, and how often they were read.
struct GivenInterfaces
{
    std::vector<InterfaceAddress> addresses;
    int reads = 0;
};

class GivenInterfaceSource : public InterfaceSource
{
public:
    explicit GivenInterfaceSource(std::shared_ptr<GivenInterfaces> given) : m_given(std::move(given)) {}
    std::vector<InterfaceAddress> read() override
    {
        ++m_given->reads;
        return m_given->addresses;
    }

private:
    std::shared_ptr<GivenInterfaces> m_given;
};

// Change notices the test sends by calling what start() was given.
class ManualWatch : public InterfaceWatch
{
public:
    explicit ManualWatch(std::shared_ptr<std::function<void()>> notify) : m_notify(std::move(notify)) {}
    void start(std::function<void()> changed) override { *m_notify = std::move(changed); }

private:
    std::shared_ptr<std::function<void()>> m_notify;
};

// A name server on 127.0.0.1:53 of the test's namespace that answers every
// query "no such name" while answering, and holds the queries otherwise: the
// name server of a network that has just come up.
class HeldNameServer
{
public:
    HeldNameServer()
    {
        m_socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(53);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_listening = ::bind(m_socket, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    }
    ~HeldNameServer() { ::close(m_socket); }
    bool listening() const { return m_listening; }
    int held() const { return int(m_held.size()); }

    // Takes the queries that came; answers them all when answering.
    void serve(bool answering)
    {
        for (;;) {
            Query query;
            socklen_t length = sizeof query.from;
            const ssize_t count = ::recvfrom(m_socket, query.bytes, sizeof query.bytes, 0,
                                             reinterpret_cast<sockaddr *>(&query.from), &length);
            if (count < 12)
                break;
            query.size = std::size_t(count);
            m_held.push_back(query);
        }
        if (!answering)
            return;
        for (Query &query : m_held) {
            query.bytes[2] |= 0x80;                                          // an answer
            query.bytes[3] = static_cast<unsigned char>((query.bytes[3] & 0xf0) | 3);   // no such name
            ::sendto(m_socket, query.bytes, query.size, 0, reinterpret_cast<sockaddr *>(&query.from), sizeof query.from);
        }
        m_held.clear();
    }

private:
    struct Query
    {
        unsigned char bytes[512];
        std::size_t size = 0;
        sockaddr_in from{};
    };
    int m_socket = -1;
    bool m_listening = false;
    std::vector<Query> m_held;
};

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
        QTest::newRow("/96") << QStringList{QStringLiteral("2a02:8071:64::c000:aa"), QStringLiteral("2a02:8071:64::c000:ab")}
                             << QStringList{QStringLiteral("2a02:8071:64::/96")};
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

    // Notices that keep coming, each before the last one settled, still bring
    // a read: the settling time counts from the first notice of a burst.
    void aSteadyStreamOfNoticesStillBringsARead()
    {
        asio::io_context io;
        DestinationPolicy policy({443}, false);
        auto given = std::make_shared<GivenInterfaces>();
        auto notify = std::make_shared<std::function<void()>>();
        HomeNetworkMonitor monitor(io.get_executor(), policy, std::make_unique<GivenInterfaceSource>(given),
                                   std::make_unique<ManualWatch>(notify), {100ms, std::chrono::hours(1), 0ms});
        monitor.start();
        given->addresses = {{ip(QStringLiteral("81.2.69.160")), 26}};
        for (int notice = 0; notice < 40; ++notice) {
            (*notify)();
            io.run_for(10ms);
        }
        QVERIFY(given->reads > 0);
        QVERIFY(policy.refuseAddress(ip(QStringLiteral("81.2.69.170"))));
    }

    // A network that comes up while its name server is silent: its addresses
    // are refused at once, not once the NAT64 lookup has given up.
    void anInterfaceAddressCountsBeforeTheNat64LookupEnds()
    {
        const QString why = orvex::test::enterPrivateNetwork();
        if (!why.isEmpty())
            QSKIP(qPrintable(why));
        QTemporaryDir dir;
        QFile resolver(dir.filePath(QStringLiteral("resolv.conf")));
        QVERIFY(resolver.open(QIODevice::WriteOnly) && resolver.write("nameserver 127.0.0.1\noptions timeout:5 attempts:1\n") > 0);
        resolver.close();
        QVERIFY(orvex::test::replaceSystemFile("/etc/resolv.conf", resolver.fileName()));
        HeldNameServer nameServer;
        QVERIFY(nameServer.listening());

        asio::io_context io;
        DestinationPolicy policy({443}, false);
        auto given = std::make_shared<GivenInterfaces>();
        given->addresses = {{ip(QStringLiteral("81.2.69.160")), 26}};
        auto notify = std::make_shared<std::function<void()>>();
        HomeNetworkMonitor monitor(io.get_executor(), policy, std::make_unique<GivenInterfaceSource>(given),
                                   std::make_unique<ManualWatch>(notify), {10ms, std::chrono::hours(1), 30s});
        bool firstReadDone = false;
        asio::co_spawn(io, [&]() -> asio::awaitable<void> {
            co_await monitor.readNow();
            firstReadDone = true;
        }, asio::detached);
        QVERIFY(orvex::test::waitUntil([&] {
            io.poll();
            nameServer.serve(true);
            return firstReadDone;
        }));
        io.restart();   // it ran out of work after the first read
        monitor.start();

        given->addresses.push_back({ip(QStringLiteral("62.9.9.1")), 28});
        (*notify)();
        const bool refused = orvex::test::waitUntil([&] {
            io.poll();
            nameServer.serve(false);
            return policy.refuseAddress(ip(QStringLiteral("62.9.9.5"))).has_value();
        }, 1s);   // the lookup waits 5 s for its answer
        // The lookup was under way, its query held.
        const bool lookupWaiting = orvex::test::waitUntil([&] {
            io.poll();
            nameServer.serve(false);
            return nameServer.held() > 0;
        }, 3s);
        // It ends before the io context goes, which waits for it.
        nameServer.serve(true);
        QVERIFY(refused);
        QVERIFY(lookupWaiting);
        QVERIFY(policy.refuseAddress(ip(QStringLiteral("81.2.69.170"))));
    }

    // The system's source reads what the system has: in a namespace of the
    // test's own, exactly the addresses the test gave its interfaces, also
    // the one that is down.
    void theSystemSourceReadsTheInterfaces()
    {
        const QString why = orvex::test::enterPrivateNetwork();
        if (!why.isEmpty())
            QSKIP(qPrintable(why));
        QVERIFY(orvex::test::addInterfaceAddress(QStringLiteral("81.2.69.160/26")));
        QVERIFY(orvex::test::addInterfaceAddress(QStringLiteral("2a02:8071:1234:5600::5/64")));
        QVERIFY(orvex::test::addInterfaceAddressThatIsDown(QStringLiteral("62.7.7.1/28")));
        QStringList read;
        for (const InterfaceAddress &entry : systemInterfaceSource()->read())
            read << QString::fromStdString(entry.address.to_string()) + QLatin1Char('/') + QString::number(entry.prefixLength);
        read.sort();
        QCOMPARE(read, (QStringList{QStringLiteral("127.0.0.1/8"), QStringLiteral("2a02:8071:1234:5600::5/64"),
                                    QStringLiteral("62.7.7.1/28"), QStringLiteral("81.2.69.160/26"),
                                    QStringLiteral("::1/128")}));
    }
};

QTEST_GUILESS_MAIN(HomeNetworkTest)
#include "test_home_network.moc"
