#pragma once

#include <asio.hpp>

#include <algorithm>
#include <cstddef>
#include <vector>

namespace orvex::companion {

// A TCP socket that reads ahead: one receive takes up to kReadAhead bytes,
// and later reads are served from what is held until it runs out. Under TLS
// the engine asks for one record's worth at a time; reading several records
// per system call is what keeps a TLS end's CPU near the cost of its cipher.
// Writes go straight to the socket. Nothing is held back from the reader: a
// read completes with whatever one receive brought.
class ReadAheadSocket
{
public:
    using TcpSocket = asio::ip::tcp::socket;
    using executor_type = TcpSocket::executor_type;
    using next_layer_type = TcpSocket;
    using lowest_layer_type = TcpSocket::lowest_layer_type;

    static constexpr std::size_t kReadAhead = 64 * 1024;

    explicit ReadAheadSocket(TcpSocket socket) : m_socket(std::move(socket)) {}

    executor_type get_executor() { return m_socket.get_executor(); }
    next_layer_type &next_layer() { return m_socket; }
    lowest_layer_type &lowest_layer() { return m_socket.lowest_layer(); }
    const lowest_layer_type &lowest_layer() const { return m_socket.lowest_layer(); }

    // Bytes received and not yet read.
    std::size_t held() const { return m_end - m_begin; }

    template <class ConstBuffers, class Token>
    auto async_write_some(const ConstBuffers &buffers, Token &&token)
    {
        return m_socket.async_write_some(buffers, std::forward<Token>(token));
    }

    template <class MutableBuffers, class Token>
    auto async_read_some(const MutableBuffers &buffers, Token &&token)
    {
        return asio::async_initiate<Token, void(std::error_code, std::size_t)>(
            [this](auto handler, const MutableBuffers &buffers) {
                if (held() == 0 && asio::buffer_size(buffers) != 0) {
                    refill(std::move(handler), buffers);
                    return;
                }
                // Served from memory; the completion is posted, never run
                // inside the call, so a reader looping on held bytes cannot
                // grow the stack.
                const std::size_t count = take(buffers);
                asio::post(m_socket.get_executor(), [handler = std::move(handler), count]() mutable {
                    std::move(handler)(std::error_code(), count);
                });
            },
            token, buffers);
    }

private:
    template <class Handler, class MutableBuffers>
    void refill(Handler handler, const MutableBuffers &buffers)
    {
        if (m_storage.empty())
            m_storage.resize(kReadAhead);
        m_socket.async_read_some(asio::buffer(m_storage),
                                 [this, handler = std::move(handler), buffers](std::error_code error,
                                                                              std::size_t count) mutable {
                                     m_begin = 0;
                                     m_end = error ? 0 : count;
                                     std::move(handler)(error, error ? 0 : take(buffers));
                                 });
    }

    template <class MutableBuffers>
    std::size_t take(const MutableBuffers &buffers)
    {
        const std::size_t count =
            asio::buffer_copy(buffers, asio::buffer(m_storage.data() + m_begin, m_end - m_begin));
        m_begin += count;
        return count;
    }

    TcpSocket m_socket;
    std::vector<char> m_storage;
    std::size_t m_begin = 0;
    std::size_t m_end = 0;
};

} // namespace orvex::companion
