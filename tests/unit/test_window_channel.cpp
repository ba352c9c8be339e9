// The window channel between the library and the shell in one process:
// replies, missing handlers, the value types it carries and when calls arrive.
#include "channel/window_channel.h"
#include "core/errors.h"
#include "support/failure_text.h"
#include "support/run_task.h"

#include <QDateTime>
#include <QVariantList>
#include <QVariantMap>
#include <QtTest>

using namespace orvex;
using namespace orvex::test;

// Registering MethodReply as a metatype lets it be a QTest data column, so
// repliesArriveAsSent_data can add it with addColumn and repliesArriveAsSent can read it back with
// QFETCH.
Q_DECLARE_METATYPE(orvex::MethodReply)

namespace {

// The "No handler" error text quotes this name, so callWithoutHandlerFails builds its expected
// message from it.
const QString kChannelName = QStringLiteral("io.orvexproxy/window");

// A handler that answers `reply` and remembers what it was called with.
struct RecordingHandler
{
    // Defaults to a success without a value, so tests that never set it still get a successful
    // reply.
    MethodReply reply = MethodReply::success();
    // methods and arguments grow by one entry per call, in arrival order, so a test can check how
    // many calls arrived and what each one carried.
    QStringList methods;
    QVariantList arguments;

    // The lambda captures this, so the RecordingHandler must stay alive for as long as the channel
    // can still call the handler it returns.
    MethodHandler handler()
    {
        return [this](QString method, QVariant argument) -> QCoro::Task<MethodReply> {
            methods.append(method);
            arguments.append(argument);
            co_return reply;
        };
    }
};

} // namespace

class WindowChannelTest : public QObject
{
    Q_OBJECT

private slots:
    void repliesArriveAsSent_data()
    {
        QTest::addColumn<MethodReply>("reply");
        QTest::newRow("success without value") << MethodReply::success();
        QTest::newRow("success with text") << MethodReply::success(QStringLiteral("shown"));
        QTest::newRow("success with map")
            << MethodReply::success(QVariantMap{{QStringLiteral("width"), 64}, {QStringLiteral("rgba"), QByteArray(4, '\xff')}});
        QTest::newRow("error with details")
            << MethodReply::error(QStringLiteral("icon"), QStringLiteral("No icon"), QStringLiteral("size 0"));
        QTest::newRow("error without details") << MethodReply::error(QStringLiteral("busy"), QStringLiteral("Busy"));
        QTest::newRow("not implemented") << MethodReply::notImplemented();
    }

    void repliesArriveAsSent()
    {
        QFETCH(MethodReply, reply);
        // Each data row builds its own channel and handler, so nothing recorded by one row carries
        // over to the next.
        WindowChannel channel(kChannelName);
        RecordingHandler shell;
        shell.reply = reply;
        channel.shell().setMethodCallHandler(shell.handler());

        const QVariantMap arguments{{QStringLiteral("title"), QStringLiteral("Connected to Germany")}};
        // runTask drives the coroutine to completion and returns the reply the shell's handler
        // produced.
        const MethodReply received = runTask(channel.library().invokeMethod(QStringLiteral("showNotification"), arguments));

        // Each field is compared on its own, so a reply that loses only its details or its value
        // still fails.
        QCOMPARE(received.kind, reply.kind);
        QCOMPARE(received.value, reply.value);
        QCOMPARE(received.errorCode, reply.errorCode);
        QCOMPARE(received.errorMessage, reply.errorMessage);
        QCOMPARE(received.errorDetails, reply.errorDetails);
        QCOMPARE(shell.methods, QStringList{QStringLiteral("showNotification")});
        // The map sent is expected back as the single element of the recorded list, unchanged.
        QCOMPARE(shell.arguments, QVariantList{arguments});
    }

    void eachSideReachesOnlyTheOther()
    {
        WindowChannel channel(kChannelName);
        RecordingHandler library;
        RecordingHandler shell;
        channel.library().setMethodCallHandler(library.handler());
        channel.shell().setMethodCallHandler(shell.handler());

        // A call from the shell side must land in the library's handler and never loop back to the
        // shell's own handler.
        runTask(channel.shell().invokeMethod(QStringLiteral("windowShown")));
        QCOMPARE(library.methods, QStringList{QStringLiteral("windowShown")});
        QVERIFY(shell.methods.isEmpty());
    }

    void callWithoutHandlerFails_data()
    {
        QTest::addColumn<bool>("handlerRemoved");
        QTest::newRow("never set") << false;
        QTest::newRow("removed") << true;
    }

    void callWithoutHandlerFails()
    {
        QFETCH(bool, handlerRemoved);
        WindowChannel channel(kChannelName);
        RecordingHandler library;
        // Installing a handler and then an empty one must leave the side with no handler, the same
        // state as the "never set" row.
        if (handlerRemoved) {
            channel.library().setMethodCallHandler(library.handler());
            channel.library().setMethodCallHandler({});
        }
        QVERIFY(!channel.library().hasMethodCallHandler());

        // The missing handler surfaces as an exception from the awaited call, so failureText can
        // capture its message, which names both the method and the channel.
        const QString text = failureText([&] { runTask(channel.shell().invokeMethod(QStringLiteral("checkForUpdates"))); });
        QCOMPARE(text, QStringLiteral("Exception: No handler for method checkForUpdates on channel %1.").arg(kChannelName));
        QVERIFY(library.methods.isEmpty());
    }

    void sendWithoutHandlerIsQuiet()
    {
        WindowChannel channel(kChannelName);
        channel.shell().send(QStringLiteral("windowShown"));
        // drainEvents lets the first send be processed while no handler is set; the later check
        // that only 7 was recorded shows that send was dropped without error rather than held for
        // a later handler.
        drainEvents();
        RecordingHandler library;
        channel.library().setMethodCallHandler(library.handler());
        channel.shell().send(QStringLiteral("windowShown"), 7);
        // send does not return a task to await, so the test polls until the handler has recorded
        // the call.
        QVERIFY(waitUntil([&] { return !library.methods.isEmpty(); }));
        QCOMPARE(library.arguments, QVariantList{7});
    }

    void channelValuesAreAccepted_data()
    {
        QTest::addColumn<QVariant>("value");
        QTest::newRow("none") << QVariant();
        QTest::newRow("text") << QVariant(QStringLiteral("Connected"));
        // A 32-bit integer passes while the 64-bit row of otherValuesAreRefused is refused, so the
        // size of an integer decides whether it is accepted.
        QTest::newRow("32-bit integer") << QVariant(qint32(-5));
        QTest::newRow("bytes") << QVariant(QByteArray("\x00\x01", 2));
        QTest::newRow("nested map")
            << QVariant(QVariantMap{{QStringLiteral("icon"), QVariantMap{{QStringLiteral("width"), 64}}},
                                    {QStringLiteral("body"), QString()}});
    }

    void channelValuesAreAccepted()
    {
        QFETCH(QVariant, value);
        // isChannelValue is checked on its own first, then the same value is shown to pass through
        // a real call unchanged.
        QVERIFY(isChannelValue(value));
        WindowChannel channel(kChannelName);
        RecordingHandler shell;
        channel.shell().setMethodCallHandler(shell.handler());
        runTask(channel.library().invokeMethod(QStringLiteral("showNotification"), value));
        QCOMPARE(shell.arguments, QVariantList{value});
    }

    void otherValuesAreRefused_data()
    {
        QTest::addColumn<QVariant>("value");
        QTest::newRow("double") << QVariant(1.5);
        QTest::newRow("truth value") << QVariant(true);
        // 1 << 40 needs more than 32 bits, so this row is refused by size, not merely by its type.
        QTest::newRow("64-bit integer") << QVariant(qint64(1) << 40);
        QTest::newRow("list") << QVariant(QVariantList{1, 2});
        QTest::newRow("date") << QVariant(QDateTime::currentDateTimeUtc());
        // The map itself would be accepted; the double inside it is what gets it refused, so the
        // check looks into nested values.
        QTest::newRow("map holding a double") << QVariant(QVariantMap{{QStringLiteral("scale"), 1.5}});
    }

    void otherValuesAreRefused()
    {
        QFETCH(QVariant, value);
        QVERIFY(!isChannelValue(value));
        WindowChannel channel(kChannelName);
        RecordingHandler shell;
        channel.shell().setMethodCallHandler(shell.handler());
        const QString text = failureText([&] { runTask(channel.library().invokeMethod(QStringLiteral("showNotification"), value)); });
        QVERIFY2(text.startsWith(QStringLiteral("Exception: Invalid argument")), qPrintable(text));
        // Draining events first makes sure no refused call could still be waiting to reach the
        // shell when it is checked.
        drainEvents();
        QVERIFY(shell.methods.isEmpty());
    }

    void handlerRunsOnALaterTurn()
    {
        WindowChannel channel(kChannelName);
        RecordingHandler shell;
        channel.shell().setMethodCallHandler(shell.handler());

        QCoro::Task<MethodReply> call = channel.library().invokeMethod(QStringLiteral("showNotification"));
        channel.library().send(QStringLiteral("showNotification"));
        // Neither invokeMethod nor send has run the handler by the time they return; handlers run
        // only on a later turn of the event loop.
        QVERIFY(shell.methods.isEmpty());

        // Running the task delivers the invoked call; the send that was queued beside it arrives
        // separately, so the test waits until both have been recorded.
        const MethodReply reply = runTask(std::move(call));
        QCOMPARE(reply.kind, MethodReply::Kind::Success);
        QVERIFY(waitUntil([&] { return shell.methods.size() == 2; }));
    }

    void handlerReplacedWhileRunningFinishesItsCall()
    {
        WindowChannel channel(kChannelName);
        QString seenBy;
        // The handler removes itself from inside its own call; the call already running must still
        // finish and deliver its reply.
        channel.shell().setMethodCallHandler([&](QString, QVariant) -> QCoro::Task<MethodReply> {
            channel.shell().setMethodCallHandler({});
            seenBy = QStringLiteral("first");
            co_return MethodReply::success(QStringLiteral("first"));
        });
        const MethodReply reply = runTask(channel.library().invokeMethod(QStringLiteral("windowShown")));
        QCOMPARE(reply.value.toString(), QStringLiteral("first"));
        QCOMPARE(seenBy, QStringLiteral("first"));
        // The removal made during the call takes effect, so the shell side has no handler
        // afterwards.
        QVERIFY(!channel.shell().hasMethodCallHandler());
    }
};

QTEST_GUILESS_MAIN(WindowChannelTest)
#include "test_window_channel.moc"
