/*
 * Unit tests for the core pieces: SharedResult sharing one creation among callers and keeping its
 * outcome until cleared, the display text of each error type, the JSON reading rules and parse
 * errors, the compact JSON dump, and a manual clock that drives timers and sleepers. Coroutine
 * results are taken synchronously through test::runTask. Each data-driven test gets its rows from
 * the slot of the same name ending in _data, which Qt Test runs first.
 */
#include "core/errors.h"
#include "core/json.h"
#include "core/shared_result.h"
#include "support/manual_clock.h"
#include "support/run_task.h"

#include <QtTest>

#include <qcoro/qcorotimer.h>

using namespace orvex;
using namespace std::chrono_literals;

namespace {

// Asks shared for its value with a factory that counts its runs in creations. The factory waits 10
// ms, so it is still pending when a second caller arrives, and then either throws StateError or
// yields 42. creations is captured by reference, so it must outlive every pending creation.
QCoro::Task<int> awaitShared(SharedResult<int> &shared, int &creations, bool fail)
{
    co_return co_await shared.get([&creations, fail]() -> QCoro::Task<int> {
        ++creations;
        co_await QCoro::sleepFor(10ms);
        if (fail)
            throw StateError(QStringLiteral("creation failed"));
        co_return 42;
    });
}

// Both tasks are made before the first is awaited, so the two get calls overlap. The test then
// expects a single creation to serve both.
QCoro::Task<QList<int>> awaitBoth(SharedResult<int> &shared, int &creations)
{
    auto first = awaitShared(shared, creations, false);
    auto second = awaitShared(shared, creations, false);
    QList<int> values;
    values.append(co_await std::move(first));
    values.append(co_await std::move(second));
    co_return values;
}

} // namespace

class CoreTest : public QObject
{
    Q_OBJECT

private slots:
    // Overlapping callers both get 42 from one creation, and a later call reuses the stored value,
    // so the count stays at 1.
    void sharedResultRunsOneCreationForConcurrentCallers()
    {
        SharedResult<int> shared;
        int creations = 0;
        const QList<int> values = test::runTask(awaitBoth(shared, creations));
        QCOMPARE(values, QList<int>({42, 42}));
        QCOMPARE(creations, 1);
        QCOMPARE(test::runTask(awaitShared(shared, creations, false)), 42);
        QCOMPARE(creations, 1);
    }

    void sharedResultKeepsFailureUntilCleared()
    {
        SharedResult<int> shared;
        int creations = 0;
        QVERIFY_THROWS_EXCEPTION(StateError, test::runTask(awaitShared(shared, creations, true)));
        // Stored: the second caller gets the same failure without a new creation.
        QVERIFY_THROWS_EXCEPTION(StateError, test::runTask(awaitShared(shared, creations, false)));
        QCOMPARE(creations, 1);
        // clear drops the stored failure, so the next get runs the factory again and the count
        // rises to 2.
        shared.clear();
        QCOMPARE(test::runTask(awaitShared(shared, creations, false)), 42);
        QCOMPARE(creations, 2);
    }

    // Each row pairs an error's displayText with the expected prefix. The socket error appends its
    // OS message in parentheses. The relay error shows only its message, "Denied", without the
    // status 403 or the third argument.
    void errorDisplayTexts_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected");
        QTest::newRow("state") << StateError(QStringLiteral("m")).displayText() << QStringLiteral("Bad state: m");
        QTest::newRow("format") << FormatError(QStringLiteral("m")).displayText() << QStringLiteral("FormatException: m");
        QTest::newRow("http") << HttpError(QStringLiteral("m")).displayText() << QStringLiteral("HttpException: m");
        QTest::newRow("plain") << PlainError(QStringLiteral("m")).displayText() << QStringLiteral("Exception: m");
        QTest::newRow("unsupported") << UnsupportedError(QStringLiteral("m")).displayText()
                                     << QStringLiteral("Unsupported operation: m");
        QTest::newRow("socket with os message") << SocketError(QStringLiteral("m"), QStringLiteral("refused")).displayText()
                                                << QStringLiteral("SocketException: m (OS Error: refused)");
        QTest::newRow("relay") << RelayApiException(403, QStringLiteral("Denied"), QStringLiteral("x")).displayText()
                               << QStringLiteral("Denied");
    }

    void errorDisplayTexts()
    {
        QFETCH(QString, text);
        QFETCH(QString, expected);
        QCOMPARE(text, expected);
    }

    // Rows cover several reading rules. A missing or null key reads as "", false or 0. Only a JSON
    // true counts as true, so the string "true" gives false. Numbers are truncated toward zero:
    // 12.7 gives 12 and -3.9 gives -3. A value of the wrong type, a number read as text or text
    // read as a number, throws TypeError.
    void jsonReadingRules_data()
    {
        QTest::addColumn<QByteArray>("document");
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("flag");
        QTest::addColumn<qint64>("number");
        QTest::addColumn<bool>("typeError");
        QTest::newRow("all present") << QByteArray(R"({"t":"x","b":true,"n":12.7})") << "x" << true << qint64(12) << false;
        QTest::newRow("missing") << QByteArray("{}") << "" << false << qint64(0) << false;
        QTest::newRow("nulls") << QByteArray(R"({"t":null,"b":null,"n":null})") << "" << false << qint64(0) << false;
        QTest::newRow("text as truth") << QByteArray(R"({"b":"true"})") << "" << false << qint64(0) << false;
        QTest::newRow("negative fraction") << QByteArray(R"({"n":-3.9})") << "" << false << qint64(-3) << false;
        QTest::newRow("number as text") << QByteArray(R"({"t":5})") << "" << false << qint64(0) << true;
        QTest::newRow("text as number") << QByteArray(R"({"n":"5"})") << "" << false << qint64(0) << true;
    }

    void jsonReadingRules()
    {
        QFETCH(QByteArray, document);
        QFETCH(QString, text);
        QFETCH(bool, flag);
        QFETCH(qint64, number);
        QFETCH(bool, typeError);
        const Json object = json::parseObject(document);
        // A TypeError from any of the three reads skips the QVERIFY(!typeError) and lands in the
        // catch, so each row must fail in exactly one of the two places.
        try {
            QCOMPARE(json::text(object, "t"), text);
            QCOMPARE(json::isTrue(object, "b"), flag);
            QCOMPARE(json::integer(object, "n"), number);
            QVERIFY(!typeError);
        } catch (const TypeError &) {
            QVERIFY(typeError);
        }
    }

    // Input that does not parse as JSON throws FormatError: markup, no bytes, invalid UTF-8, or
    // 1e400, which overflows a double. Valid JSON that is not an object, such as an array or null,
    // throws TypeError instead.
    void jsonParseRejectsMalformedInput_data()
    {
        QTest::addColumn<QByteArray>("document");
        QTest::addColumn<bool>("formatError");
        QTest::newRow("not json") << QByteArray("<html>") << true;
        QTest::newRow("empty") << QByteArray() << true;
        QTest::newRow("invalid utf-8") << QByteArray("{\"t\":\"\xff\"}") << true;
        QTest::newRow("a number no double holds") << QByteArray("{\"n\":1e400}") << true;
        QTest::newRow("array") << QByteArray("[1]") << false;
        QTest::newRow("null") << QByteArray("null") << false;
    }

    void jsonParseRejectsMalformedInput()
    {
        QFETCH(QByteArray, document);
        QFETCH(bool, formatError);
        if (formatError)
            QVERIFY_THROWS_EXCEPTION(FormatError, json::parseObject(document));
        else
            QVERIFY_THROWS_EXCEPTION(TypeError, json::parseObject(document));
    }

    void jsonDumpIsCompactWithEscapedNul()
    {
        Json object = Json::object();
        // The length 9 is given explicitly, so the embedded NUL is kept rather than ending the
        // string at "DE".
        object["k"] = std::string("DE\0Berlin", 9);
        object["a"] = true;
        QCOMPARE(json::dump(object), QByteArray(R"({"k":"DE\u0000Berlin","a":true})"));
    }

    // Trace: the timer fires every 15 s and the sleeper waits 20 s. Advancing 14 s fires nothing.
    // A further 16 s reaches 30 s, so the tick at 15, the wake at 20 and the tick at 30 are
    // recorded in time order. After the timer handle is reset, 60 s more add nothing and the count
    // stays at 3.
    void manualClockWakesSleepersAndTicksInOrder()
    {
        test::ManualClock clock;
        QStringList events;
        auto timer = clock.startPeriodic(15s, [&] { events << QStringLiteral("tick"); });
        auto sleeper = [&]() -> QCoro::Task<> {
            co_await clock.sleep(20s);
            events << QStringLiteral("woke");
        };
        // The sleeper runs until its sleep and then waits for the clock; only advance resumes it.
        sleeper();
        clock.advance(14s);
        QVERIFY(events.isEmpty());
        clock.advance(16s);
        QCOMPARE(events, QStringList({"tick", "woke", "tick"}));
        timer.reset();
        clock.advance(60s);
        QCOMPARE(events.size(), 3);
    }
};

QTEST_GUILESS_MAIN(CoreTest)
#include "test_core.moc"
