// The tests' local relay network itself: a port picked free and taken by
// another program before the companion binds it does not fail the test, nor
// does a relay port held for a moment while the relay is restarted.
#include "support/local_relay_network.h"

#include <QTcpServer>
#include <QtTest>

using namespace orvex::test;

class LocalRelayNetworkTest : public QObject
{
    Q_OBJECT

private slots:
    void aClientWhosePortWasTakenGetsNewPorts()
    {
        TestCertificateAuthority ca;
        LocalRelayNetwork network(ca);
        network.startRelay();

        // The HTTP port of the first pick is taken between the pick and the bind.
        QTcpServer taker;
        QVERIFY(taker.listen(QHostAddress::LocalHost, 0));
        int picks = 0;
        const auto pickPort = [&]() -> quint16 { return ++picks == 2 ? taker.serverPort() : freeLoopbackPort(); };

        ClientPorts ports;
        auto client = network.startClientOnFreePorts(QString::fromLatin1(kKnownConsumerToken), QStringLiteral("JP"),
                                                     ports, {}, pickPort);
        QVERIFY2(client->running(), qPrintable(client->errorOutput()));
        QVERIFY(client->errorOutput().contains(QLatin1String("listening")));
        QCOMPARE(picks, 4);
        QVERIFY(ports.http != taker.serverPort());
        QTcpSocket probe;
        probe.connectToHost(QHostAddress::LocalHost, ports.http);
        QVERIFY(probe.waitForConnected(2000));
    }

    void aRestartedRelayWaitsForItsPortToBeFreed()
    {
        TestCertificateAuthority ca;
        LocalRelayNetwork network(ca);
        const RelayPorts first = network.startRelay();
        network.stopRelay();

        QTcpServer holder;
        QVERIFY(holder.listen(QHostAddress::LocalHost, first.contributor));
        QTimer::singleShot(500, &holder, &QTcpServer::close);
        const RelayPorts again = network.startRelay();
        QCOMPARE(again.contributor, first.contributor);
        QCOMPARE(again.api, first.api);
        QTcpSocket probe;
        probe.connectToHost(QHostAddress::LocalHost, first.contributor);
        QVERIFY(probe.waitForConnected(2000));
    }
};

QTEST_GUILESS_MAIN(LocalRelayNetworkTest)
#include "test_local_relay_network.moc"
