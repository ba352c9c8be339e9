#include "common/buffered_socket.h"
#include "support/byte_pattern.h"

#include <QtTest>

#include <optional>
#include <string>
#include <vector>

using orvex::companion::BufferedSocket;
using Tcp = asio::ip::tcp;
using orvex::test::bytePattern;

namespace {

// A connected pair on 127.0.0.1: a plain end and a buffered one.
struct Pair
{
    asio::io_context context;
    Tcp::socket plain{context};
    std::unique_ptr<BufferedSocket> buffered;

    Pair()
    {
        Tcp::acceptor acceptor(context, Tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        plain.connect(acceptor.local_endpoint());
        buffered = std::make_unique<BufferedSocket>(acceptor.accept());
        plain.non_blocking(true);
    }

    // What the plain end has received so far, without waiting.
    std::string arrived()
    {
        std::string bytes;
        std::vector<char> chunk(256 * 1024);
        std::error_code error;
        for (;;) {
            const std::size_t count = plain.read_some(asio::buffer(chunk), error);
            if (error)
                return bytes;
            bytes.append(chunk.data(), count);
        }
    }

    // Writes through the buffered end, in pieces of `piece` bytes, one after
    // the other; the error the last completion reported.
    std::error_code write(const std::string &bytes, std::size_t piece)
    {
        std::error_code last;
        asio::co_spawn(
            context,
            [&]() -> asio::awaitable<void> {
                for (std::size_t at = 0; at < bytes.size(); at += piece)
                    co_await asio::async_write(*buffered, asio::buffer(bytes.data() + at, std::min(piece, bytes.size() - at)),
                                               asio::redirect_error(asio::use_awaitable, last));
            },
            asio::detached);
        context.restart();
        context.run();
        return last;
    }

    std::error_code flush()
    {
        std::error_code result = asio::error::would_block;
        buffered->async_flush([&result](std::error_code error) { result = error; });
        context.restart();
        context.run();
        return result;
    }
};

} // namespace

// Reads and writes under TLS go through this socket: what the peer sent must
// come out whole and in order, whatever the reader's chunk size, and the end
// of the stream only after every held byte; what is written must leave whole,
// in order, and no later than a flush.
class BufferedSocketTest : public QObject
{
    Q_OBJECT

private slots:
    void deliversEverythingInOrder_data()
    {
        QTest::addColumn<int>("size");
        QTest::addColumn<int>("chunk");
        QTest::newRow("less than one chunk") << 10 << 64;
        QTest::newRow("many small reads per receive") << 100000 << 1000;
        QTest::newRow("record-sized reads, several read-aheads") << 600000 << 17 * 1024;
        QTest::newRow("reads larger than the read-ahead") << 300000 << 200 * 1024;
    }
    void deliversEverythingInOrder()
    {
        QFETCH(int, size);
        QFETCH(int, chunk);
        Pair pair;
        pair.plain.non_blocking(false);
        const std::string sent = bytePattern(static_cast<std::size_t>(size));
        asio::async_write(pair.plain, asio::buffer(sent), [&pair](std::error_code error, std::size_t) {
            QVERIFY(!error);
            pair.plain.shutdown(Tcp::socket::shutdown_send);
        });
        std::string received;
        std::error_code end;
        asio::co_spawn(
            pair.context,
            [&]() -> asio::awaitable<void> {
                std::vector<char> buffer(static_cast<std::size_t>(chunk));
                for (;;) {
                    const std::size_t count = co_await pair.buffered->async_read_some(
                        asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, end));
                    received.append(buffer.data(), count);
                    if (end)
                        co_return;
                }
            },
            asio::detached);
        pair.context.run();
        QCOMPARE(end, std::error_code(asio::error::eof));
        QCOMPARE(received.size(), sent.size());
        QVERIFY(received == sent);
    }

    // One receive takes what has arrived, not just what the first read asked for.
    void readsAheadOfTheReader()
    {
        Pair pair;
        const std::string sent = bytePattern(40000);
        pair.plain.non_blocking(false);
        asio::write(pair.plain, asio::buffer(sent));
        std::vector<char> buffer(1000);
        std::size_t first = 0;
        pair.buffered->async_read_some(asio::buffer(buffer), [&first](std::error_code error, std::size_t count) {
            QVERIFY(!error);
            first = count;
        });
        pair.context.run();
        QCOMPARE(first, buffer.size());
        QCOMPARE(pair.buffered->held(), sent.size() - buffer.size());

        // An empty read takes nothing of what is held.
        pair.context.restart();
        std::size_t empty = 1;
        pair.buffered->async_read_some(asio::mutable_buffer(), [&empty](std::error_code, std::size_t count) {
            empty = count;
        });
        pair.context.run();
        QCOMPARE(empty, std::size_t(0));
        QCOMPARE(pair.buffered->held(), sent.size() - buffer.size());
    }

    // A reader that must not wait is told so at once when nothing is held,
    // and still gets what is.
    void readsWithoutWaitingTakeOnlyWhatIsHeld()
    {
        Pair pair;
        std::vector<char> buffer(1000);
        std::error_code nothingHeld;
        {
            const BufferedSocket::ReadsWithoutWaiting withoutWaiting(*pair.buffered);
            pair.buffered->async_read_some(asio::buffer(buffer), [&nothingHeld](std::error_code error, std::size_t) {
                nothingHeld = error;
            });
            pair.context.run();
        }
        QCOMPARE(nothingHeld, std::error_code(asio::error::would_block));

        const std::string sent = bytePattern(1500);
        pair.plain.non_blocking(false);
        asio::write(pair.plain, asio::buffer(sent));
        std::size_t first = 0;
        pair.buffered->async_read_some(asio::buffer(buffer), [&first](std::error_code, std::size_t count) { first = count; });
        pair.context.restart();
        pair.context.run();
        QCOMPARE(first, std::size_t(1000));
        std::size_t rest = 0;
        std::error_code restError = asio::error::would_block;
        {
            const BufferedSocket::ReadsWithoutWaiting withoutWaiting(*pair.buffered);
            pair.buffered->async_read_some(asio::buffer(buffer), [&](std::error_code error, std::size_t count) {
                restError = error;
                rest = count;
            });
            pair.context.restart();
            pair.context.run();
        }
        QCOMPARE(restError, std::error_code());
        QCOMPARE(rest, std::size_t(500));
        QVERIFY(std::string(buffer.data(), 500) == sent.substr(1000));
    }

    // Held writes stay in memory until the write-behind limit or a flush, and
    // then leave whole and in order; a write that is not held takes what
    // waits with it.
    void heldWritesLeaveTogetherAndInOrder_data()
    {
        QTest::addColumn<int>("size");
        QTest::addColumn<int>("piece");
        QTest::addColumn<bool>("held");
        QTest::addColumn<int>("unsentBeforeFlush");
        QTest::newRow("three records, held") << 3 * 17 * 1024 << 17 * 1024 << true << 3 * 17 * 1024;
        // The fourth record brings 68 KiB: sent at once, nothing left.
        QTest::newRow("four records, held") << 4 * 17 * 1024 << 17 * 1024 << true << 0;
        QTest::newRow("five records, held") << 5 * 17 * 1024 << 17 * 1024 << true << 17 * 1024;
        QTest::newRow("small pieces, held") << 100000 << 1000 << true << 100000 - 66000;
        QTest::newRow("not held") << 3 * 17 * 1024 << 17 * 1024 << false << 0;
    }
    void heldWritesLeaveTogetherAndInOrder()
    {
        QFETCH(int, size);
        QFETCH(int, piece);
        QFETCH(bool, held);
        QFETCH(int, unsentBeforeFlush);
        Pair pair;
        const std::string sent = bytePattern(static_cast<std::size_t>(size));
        std::string received;
        {
            std::optional<BufferedSocket::HeldWrites> holding;
            if (held)
                holding.emplace(*pair.buffered);
            QCOMPARE(pair.write(sent, static_cast<std::size_t>(piece)), std::error_code());
            QCOMPARE(pair.buffered->unsent(), std::size_t(unsentBeforeFlush));
            received = pair.arrived();
            QCOMPARE(received.size(), sent.size() - std::size_t(unsentBeforeFlush));
        }
        QCOMPARE(pair.flush(), std::error_code());
        QCOMPARE(pair.buffered->unsent(), std::size_t(0));
        received += pair.arrived();
        QCOMPARE(received.size(), sent.size());
        QVERIFY(received == sent);
    }

    // A write that is not held sends what waits before it, not after.
    void aWriteNotHeldTakesTheWaitingBytesFirst()
    {
        Pair pair;
        {
            const BufferedSocket::HeldWrites holding(*pair.buffered);
            QCOMPARE(pair.write("first ", 100), std::error_code());
        }
        QCOMPARE(pair.arrived(), std::string());
        QCOMPARE(pair.write("second", 100), std::error_code());
        QCOMPARE(pair.buffered->unsent(), std::size_t(0));
        QCOMPARE(pair.arrived(), std::string("first second"));
    }

    // A flush that finds another's send under way (a large write that is
    // not held, more than the socket takes at once) completes only once
    // that send has handed everything to the system.
    void aFlushWaitsForASendUnderWay()
    {
        Pair pair;
        const std::string sent = bytePattern(8 * 1024 * 1024);
        bool written = false;
        pair.buffered->async_write_some(asio::buffer(sent), [&written](std::error_code error, std::size_t count) {
            QVERIFY(!error);
            QCOMPARE(count, std::size_t(8 * 1024 * 1024));
            written = true;
        });
        QVERIFY(pair.buffered->unsent() > 0);
        bool flushed = false;
        bool writtenBeforeFlushed = false;
        std::size_t unsentWhenFlushed = 1;
        pair.buffered->async_flush([&](std::error_code error) {
            QVERIFY(!error);
            flushed = true;
            writtenBeforeFlushed = written;
            unsentWhenFlushed = pair.buffered->unsent();
        });
        std::string received;
        asio::co_spawn(
            pair.context,
            [&]() -> asio::awaitable<void> {
                std::vector<char> chunk(256 * 1024);
                while (received.size() < sent.size()) {
                    const std::size_t count = co_await pair.plain.async_read_some(asio::buffer(chunk), asio::use_awaitable);
                    received.append(chunk.data(), count);
                }
            },
            asio::detached);
        pair.context.run();
        QVERIFY(flushed);
        QVERIFY(writtenBeforeFlushed);
        QCOMPARE(unsentWhenFlushed, std::size_t(0));
        QCOMPARE(received.size(), sent.size());
        QVERIFY(received == sent);
    }

    // A send that failed fails the flush and every write after it, so the
    // error reaches whoever ends or writes next.
    void aFailedSendFailsTheFlushAndLaterWrites()
    {
        Pair pair;
        // The peer goes away with a reset.
        pair.plain.set_option(asio::socket_base::linger(true, 0));
        pair.plain.close();
        {
            const BufferedSocket::HeldWrites holding(*pair.buffered);
            QCOMPARE(pair.write(bytePattern(1000), 1000), std::error_code());
        }
        const std::error_code failed = pair.flush();
        QVERIFY2(failed == asio::error::connection_reset || failed == asio::error::broken_pipe,
                 failed.message().c_str());
        QCOMPARE(pair.write("more", 4), failed);
        QCOMPARE(pair.flush(), failed);
    }
};

QTEST_GUILESS_MAIN(BufferedSocketTest)
#include "test_buffered_socket.moc"
