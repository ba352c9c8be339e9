// One running program per user: a later start reaches the first over a
// per-user local socket, and a socket left by a killed instance is replaced.
#include "platform/single_instance.h"
#include "support/run_task.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <cstdio>
#include <cstring>
#include <memory>
#include <sys/stat.h>
#include <vector>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using namespace orvex;
using namespace orvex::platform;
using namespace orvex::test;

namespace {

// The name every test claims. The stale-socket test joins it to XDG_RUNTIME_DIR, so the instance
// is expected to keep its socket at that path under exactly this name.
const QString kName = QStringLiteral("OrvexProxy.SingleInstance");
const QString kTitle = QStringLiteral("OrvexProxy VPN");
// Set only in the children's environment. main checks it and runs runChildStart instead of the
// test suite.
constexpr char kChildVariable[] = "ORVEX_SINGLE_INSTANCE_CHILD";

// What a killed instance leaves: a bound socket file nobody listens on.
bool leaveStaleSocket(const QString &path)
{
    // Binding creates the socket file on disk. Closing the descriptor without ever calling listen
    // leaves that file behind with nothing accepting on it.
    const int descriptor = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (descriptor < 0)
        return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray encoded = QFile::encodeName(path);
    // The {} initializer zeroes sun_path, so the byte after the copied path serves as its
    // terminating null.
    std::memcpy(address.sun_path, encoded.constData(), size_t(encoded.size()));
    const bool bound = ::bind(descriptor, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0;
    ::close(descriptor);
    // Success needs both the bind and the file still being there after the descriptor is closed.
    return bound && QFileInfo::exists(path);
}

} // namespace

class SingleInstanceTest : public QObject
{
    Q_OBJECT

private:
    // One folder for the whole test object. init points XDG_RUNTIME_DIR at it before every slot,
    // so the instances' sockets are made here.
    QTemporaryDir m_runtimeFolder;

private slots:
    void init()
    {
        QVERIFY(m_runtimeFolder.isValid());
        // Runs before each test slot, and the fallback test unsets the variable again for itself.
        qputenv("XDG_RUNTIME_DIR", m_runtimeFolder.path().toLocal8Bit());
    }

    void laterStartAsksTheFirstToShow()
    {
        const auto first = createSingleInstance(kName, kTitle);
        QCOMPARE(first->claim(), SingleInstance::Claim::First);
        QSignalSpy shows(first.get(), &SingleInstance::showRequested);

        const auto second = createSingleInstance(kName, kTitle);
        QCOMPARE(second->claim(), SingleInstance::Claim::AnotherRunning);
        // The second start reaches the first over the socket. Each later start should add exactly
        // one showRequested signal, counted by the spy on the first instance.
        QVERIFY(waitUntil([&] { return shows.count() == 1; }));

        const auto third = createSingleInstance(kName, kTitle);
        QCOMPARE(third->claim(), SingleInstance::Claim::AnotherRunning);
        QVERIFY(waitUntil([&] { return shows.count() == 2; }));
    }

    void otherNamesAreOtherInstances()
    {
        const auto first = createSingleInstance(kName, kTitle);
        QCOMPARE(first->claim(), SingleInstance::Claim::First);
        // A different name gives a separate instance, so both claims report First.
        const auto other = createSingleInstance(kName + QStringLiteral(".Other"), kTitle);
        QCOMPARE(other->claim(), SingleInstance::Claim::First);
    }

    void staleSocketDoesNotBlockTheNextStart()
    {
        // Made at the path the instance uses, before anything has claimed the name.
        QVERIFY(leaveStaleSocket(QDir(m_runtimeFolder.path()).filePath(kName)));
        const auto first = createSingleInstance(kName, kTitle);
        // The leftover file must neither make this claim AnotherRunning nor make it Failed, and
        // the second start must still reach the first over the new socket.
        QCOMPARE(first->claim(), SingleInstance::Claim::First);
        QSignalSpy shows(first.get(), &SingleInstance::showRequested);
        const auto second = createSingleInstance(kName, kTitle);
        QCOMPARE(second->claim(), SingleInstance::Claim::AnotherRunning);
        QVERIFY(waitUntil([&] { return shows.count() == 1; }));
    }

    void simultaneousStartsClaimOnce()
    {
        // Several processes start at the same moment; exactly one is first.
        constexpr int kStarts = 16;
        std::vector<std::unique_ptr<QProcess>> starts;
        for (int index = 0; index < kStarts; ++index) {
            auto process = std::make_unique<QProcess>();
            QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
            environment.insert(QString::fromLatin1(kChildVariable), QStringLiteral("1"));
            process->setProcessEnvironment(environment);
            // Each child is this same test binary. kChildVariable sends it to runChildStart rather
            // than the test slots.
            process->start(QCoreApplication::applicationFilePath(), {});
            starts.push_back(std::move(process));
        }
        // All wait at the start line, then claim together.
        for (const auto &process : starts) {
            QVERIFY(process->waitForStarted());
            // Every child has to report "ready" before any of them gets "go", so the sixteen
            // claims start as close together as possible.
            QVERIFY(waitUntil([&] { return process->canReadLine(); }));
            QCOMPARE(process->readLine(), QByteArray("ready\n"));
        }
        for (const auto &process : starts)
            process->write("go\n");
        int firsts = 0;
        for (const auto &process : starts) {
            QVERIFY(waitUntil([&] { return process->canReadLine(); }));
            const QByteArray claim = process->readLine().trimmed();
            QVERIFY2(claim == "first" || claim == "another", claim.constData());
            if (claim == "first")
                ++firsts;
        }
        for (const auto &process : starts) {
            process->closeWriteChannel();
            // Closing stdin gives the child end-of-file, which ends its last read loop, so it
            // returns 0 and can be waited for.
            QVERIFY(process->waitForFinished());
        }
        QCOMPARE(firsts, 1);
    }

    void fallbackFolderMustBeOurOwnAndPrivate_data()
    {
        QTest::addColumn<bool>("openToOthers");
        QTest::newRow("created private") << false;
        QTest::newRow("left open to others") << true;
    }
    void fallbackFolderMustBeOurOwnAndPrivate()
    {
        QFETCH(bool, openToOthers);
        QTemporaryDir temporary;
        QVERIFY(temporary.isValid());
        // With XDG_RUNTIME_DIR unset, the instance is expected to use the folder under TMPDIR
        // named orvexproxy- plus the user id, which is the path built below.
        qunsetenv("XDG_RUNTIME_DIR");
        qputenv("TMPDIR", temporary.path().toLocal8Bit());
        const QString folder = QDir(temporary.path()).filePath(QStringLiteral("orvexproxy-%1").arg(::getuid()));
        if (openToOthers) {
            QVERIFY(QDir().mkpath(folder));
            // In this row the folder already exists and is world-writable. The claim must refuse
            // it and report Failed.
            QVERIFY(::chmod(QFile::encodeName(folder).constData(), 0777) == 0);
        }
        const auto first = createSingleInstance(kName, kTitle);
        const SingleInstance::Claim claim = first->claim();
        // TMPDIR is unset before the comparisons, so a failing QCOMPARE does not leave it pointing
        // at a folder that is about to be removed.
        qunsetenv("TMPDIR");
        QCOMPARE(claim, openToOthers ? SingleInstance::Claim::Failed : SingleInstance::Claim::First);
        // Masking off the owner and user bits must leave nothing, meaning no group or other access
        // on the folder the claim created.
        if (!openToOthers)
            QCOMPARE(QFileInfo(folder).permissions() & ~(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner
                                                          | QFile::ReadUser | QFile::WriteUser | QFile::ExeUser),
                     QFile::Permissions());
    }

    void endedInstanceFreesTheName()
    {
        {
            // The scope destroys the first instance before the next claim, which must then find
            // the name free.
            const auto first = createSingleInstance(kName, kTitle);
            QCOMPARE(first->claim(), SingleInstance::Claim::First);
        }
        const auto next = createSingleInstance(kName, kTitle);
        QCOMPARE(next->claim(), SingleInstance::Claim::First);
    }
};

// A start in a process of its own: waits for the word, claims, says how, and
// stays until told to end.
int runChildStart()
{
    // The instance is created before "ready" but claimed only after "go", so the parent decides
    // when all the claims start.
    const auto instance = createSingleInstance(kName, kTitle);
    std::fputs("ready\n", stdout);
    std::fflush(stdout);
    char ignored = 0;
    // Reads single bytes until a newline or end-of-file, which consumes the "go" line.
    while (::read(STDIN_FILENO, &ignored, 1) > 0 && ignored != '\n') {
    }
    const SingleInstance::Claim claim = instance->claim();
    std::fputs(claim == SingleInstance::Claim::First ? "first\n"
               : claim == SingleInstance::Claim::AnotherRunning ? "another\n"
                                                                : "failed\n",
               stdout);
    std::fflush(stdout);
    // Keeps the process, and with it any claimed name, alive until the parent closes its stdin.
    while (::read(STDIN_FILENO, &ignored, 1) > 0) {
    }
    return 0;
}

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    if (qEnvironmentVariableIsSet(kChildVariable))
        return runChildStart();
    SingleInstanceTest test;
    return QTest::qExec(&test, argc, argv);
}
#include "test_single_instance.moc"
