#pragma once

#include "common/tls.h"

#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <cstddef>
#include <system_error>

namespace orvex::companion {

// How a splice's pump reads, writes and ends, per kind of stream. A pump
// gathers what it can have without waiting into one buffer and writes it in
// one go; writes to TLS are held by its socket (BufferedSocket) and go out in
// sends of several records. Before a pump waits for its source it flushes its
// destination, so no byte ever waits for more to come; ending the sending
// waits for every held byte first, so the tail of a stream is never lost.

// What can be read without waiting, up to the buffer's size: on TLS the
// records already received (never touching the socket), on TCP one receive
// that does not wait. would_block once nothing more was there.
inline asio::awaitable<std::size_t> readAtOnce(TlsStream &stream, asio::mutable_buffer buffer,
                                               std::error_code &error)
{
    const BufferedSocket::ReadsWithoutWaiting withoutWaiting(stream.next_layer());
    SSL *ssl = stream.native_handle();
    std::size_t count = 0;
    while (count < buffer.size() && !error) {
        if (SSL_pending(ssl) == 0 && BIO_pending(SSL_get_rbio(ssl)) == 0 && stream.next_layer().held() == 0) {
            error = asio::error::would_block;
            break;
        }
        count += co_await stream.async_read_some(buffer + count, asio::redirect_error(asio::use_awaitable, error));
    }
    co_return count;
}

inline asio::awaitable<std::size_t> readAtOnce(TcpSocket &socket, asio::mutable_buffer buffer,
                                               std::error_code &error)
{
    if (!socket.non_blocking())
        socket.non_blocking(true, error);
    co_return error ? 0 : socket.read_some(buffer, error);
}

// Waits until something can be read, then reads what is there.
inline asio::awaitable<std::size_t> readWaiting(TlsStream &stream, asio::mutable_buffer buffer,
                                                std::error_code &error)
{
    const std::size_t count =
        co_await stream.async_read_some(buffer, asio::redirect_error(asio::use_awaitable, error));
    if (error)
        co_return count;
    std::error_code gathering;
    co_return count + co_await readAtOnce(stream, buffer + count, gathering);
}

inline asio::awaitable<std::size_t> readWaiting(TcpSocket &socket, asio::mutable_buffer buffer,
                                                std::error_code &error)
{
    co_await socket.async_wait(TcpSocket::wait_read, asio::redirect_error(asio::use_awaitable, error));
    co_return error ? 0 : co_await readAtOnce(socket, buffer, error);
}

inline asio::awaitable<void> writeHeld(TlsStream &stream, asio::const_buffer buffer)
{
    const BufferedSocket::HeldWrites held(stream.next_layer());
    co_await asio::async_write(stream, buffer, asio::use_awaitable);
}

inline asio::awaitable<void> writeHeld(TcpSocket &socket, asio::const_buffer buffer)
{
    co_await asio::async_write(socket, buffer, asio::use_awaitable);
}

// Hands every held byte to the system; throws the error of a send that failed.
inline asio::awaitable<void> flush(TlsStream &stream)
{
    co_await stream.next_layer().async_flush(asio::use_awaitable);
}

inline asio::awaitable<void> flush(TcpSocket &)
{
    co_return;
}

// Ends this side's sending, after every held byte, and leaves receiving
// open. Over TLS the peer sees the transport end without close_notify
// (stream_truncated), which the companions and the relay take as the end of
// that direction: sending close_notify would need a shutdown exchange that
// cannot run beside the pending read.
inline asio::awaitable<void> endSending(TcpSocket &socket)
{
    std::error_code ignored;
    socket.shutdown(TcpSocket::shutdown_send, ignored);
    co_return;
}

inline asio::awaitable<void> endSending(TlsStream &stream)
{
    co_await flush(stream);
    co_await endSending(stream.next_layer().next_layer());
}

} // namespace orvex::companion
