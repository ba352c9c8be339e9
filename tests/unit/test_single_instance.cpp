// One running program per user: a later start reaches the first over a
// per-user local socket, and a socket left by a killed instance is replaced.
#include "platform/single_instance.h"
#include "support/run_task.h"

#include <QDir>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using namespace orvex;
using namespace orvex::platform;
using namespace orvex::test;

namespace {

const QString kName = QStringLiteral("OrvexProxy.SingleInstance");
const QString kTitle = QStringLiteral("OrvexProxy VPN");

// What a killed instance leaves: a bound socket file nobody listens on.
bool leaveStaleSocket(const QString &path)
{
    const int descriptor = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (descriptor < 0)
        return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray encoded = QFile::encodeName(path);
    std::memcpy(address.sun_path, encoded.constData(), size_t(encoded.size()));
    const bool bound = ::bind(descriptor, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0;
    ::close(descriptor);
    return bound && QFileInfo::exists(path);
}

} // namespace

class SingleInstanceTest : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_runtimeFolder;

private slots:
    void init()
    {
        QVERIFY(m_runtimeFolder.isValid());
        qputenv("XDG_RUNTIME_DIR", m_runtimeFolder.path().toLocal8Bit());
    }

    void laterStartAsksTheFirstToShow()
    {
        const auto first = createSingleInstance(kName, kTitle);
        QCOMPARE(first->claim(), SingleInstance::Claim::First);
        QSignalSpy shows(first.get(), &SingleInstance::showRequested);

        const auto second = createSingleInstance(kName, kTitle);
        QCOMPARE(second->claim(), SingleInstance::Claim::AnotherRunning);
        QVERIFY(waitUntil([&] { return shows.count() == 1; }));

        const auto third = createSingleInstance(kName, kTitle);
        QCOMPARE(third->claim(), SingleInstance::Claim::AnotherRunning);
        QVERIFY(waitUntil([&] { return shows.count() == 2; }));
    }

    void otherNamesAreOtherInstances()
    {
        const auto first = createSingleInstance(kName, kTitle);
        QCOMPARE(first->claim(), SingleInstance::Claim::First);
        const auto other = createSingleInstance(kName + QStringLiteral(".Other"), kTitle);
        QCOMPARE(other->claim(), SingleInstance::Claim::First);
    }

    void staleSocketDoesNotBlockTheNextStart()
    {
        QVERIFY(leaveStaleSocket(QDir(m_runtimeFolder.path()).filePath(kName)));
        const auto first = createSingleInstance(kName, kTitle);
        QCOMPARE(first->claim(), SingleInstance::Claim::First);
        QSignalSpy shows(first.get(), &SingleInstance::showRequested);
        const auto second = createSingleInstance(kName, kTitle);
        QCOMPARE(second->claim(), SingleInstance::Claim::AnotherRunning);
        QVERIFY(waitUntil([&] { return shows.count() == 1; }));
    }

    void endedInstanceFreesTheName()
    {
        {
            const auto first = createSingleInstance(kName, kTitle);
            QCOMPARE(first->claim(), SingleInstance::Claim::First);
        }
        const auto next = createSingleInstance(kName, kTitle);
        QCOMPARE(next->claim(), SingleInstance::Claim::First);
    }
};

QTEST_MAIN(SingleInstanceTest)
#include "test_single_instance.moc"
