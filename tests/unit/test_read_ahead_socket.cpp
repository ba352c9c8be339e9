#include "common/read_ahead_socket.h"

#include <QtTest>

#include <string>

using orvex::companion::ReadAheadSocket;
using Tcp = asio::ip::tcp;

namespace {

std::string pattern(std::size_t size)
{
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
    return bytes;
}

// A connected pair on 127.0.0.1: the plain writing end and the reading end.
struct Pair
{
    asio::io_context context;
    Tcp::socket writer{context};
    std::unique_ptr<ReadAheadSocket> reader;

    Pair()
    {
        Tcp::acceptor acceptor(context, Tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        writer.connect(acceptor.local_endpoint());
        reader = std::make_unique<ReadAheadSocket>(acceptor.accept());
    }
};

} // namespace

// Reads under TLS go through this socket: what the peer sent must come out
// whole and in order, whatever the reader's chunk size, and the end of the
// stream only after every held byte.
class ReadAheadSocketTest : public QObject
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
        const std::string sent = pattern(static_cast<std::size_t>(size));
        asio::async_write(pair.writer, asio::buffer(sent), [&pair](std::error_code error, std::size_t) {
            QVERIFY(!error);
            pair.writer.shutdown(Tcp::socket::shutdown_send);
        });
        std::string received;
        std::error_code end;
        asio::co_spawn(
            pair.context,
            [&]() -> asio::awaitable<void> {
                std::vector<char> buffer(static_cast<std::size_t>(chunk));
                for (;;) {
                    const std::size_t count = co_await pair.reader->async_read_some(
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
        const std::string sent = pattern(40000);
        asio::write(pair.writer, asio::buffer(sent));
        std::vector<char> buffer(1000);
        std::size_t first = 0;
        pair.reader->async_read_some(asio::buffer(buffer), [&first](std::error_code error, std::size_t count) {
            QVERIFY(!error);
            first = count;
        });
        pair.context.run();
        QCOMPARE(first, buffer.size());
        QCOMPARE(pair.reader->held(), sent.size() - buffer.size());

        // An empty read takes nothing of what is held.
        pair.context.restart();
        std::size_t empty = 1;
        pair.reader->async_read_some(asio::mutable_buffer(), [&empty](std::error_code, std::size_t count) {
            empty = count;
        });
        pair.context.run();
        QCOMPARE(empty, std::size_t(0));
        QCOMPARE(pair.reader->held(), sent.size() - buffer.size());
    }
};

QTEST_GUILESS_MAIN(ReadAheadSocketTest)
#include "test_read_ahead_socket.moc"
