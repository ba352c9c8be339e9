#pragma once

#include <asio.hpp>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <system_error>
#include <utility>
#include <vector>

namespace orvex::companion {

// The TCP socket under a TLS stream, buffered both ways. The TLS engine reads
// and writes one record (at most 17 KiB) at a time; on its own that is one
// system call per record, which is most of a TLS end's cost.
//
// Reading ahead: one receive takes up to kReadAhead bytes, and later reads are
// served from what is held until it runs out. Nothing is held back from the
// reader: a read completes with whatever one receive brought.
//
// Writing behind: while writes are held (HeldWrites), what is written is
// gathered and sent in one send once kWriteBehind bytes are waiting, or when
// flushed; a write that is not held sends everything waiting with it at once,
// so bytes never overtake each other. Whoever holds writes must flush before
// it waits for anything. A send that failed fails every later write and
// flush with its error, so the error reaches whoever writes or ends next.
class BufferedSocket
{
public:
    using TcpSocket = asio::ip::tcp::socket;
    using executor_type = TcpSocket::executor_type;
    using next_layer_type = TcpSocket;
    using lowest_layer_type = TcpSocket::lowest_layer_type;

    static constexpr std::size_t kReadAhead = 64 * 1024;
    static constexpr std::size_t kWriteBehind = 64 * 1024;

    explicit BufferedSocket(TcpSocket socket) : m_socket(std::move(socket)), m_sent(m_socket.get_executor()) {}

    executor_type get_executor() { return m_socket.get_executor(); }
    next_layer_type &next_layer() { return m_socket; }
    lowest_layer_type &lowest_layer() { return m_socket.lowest_layer(); }
    const lowest_layer_type &lowest_layer() const { return m_socket.lowest_layer(); }

    // Bytes received and not yet read.
    std::size_t held() const { return m_end - m_begin; }
    // Bytes written and not yet handed to the system.
    std::size_t unsent() const { return m_waiting.size() + m_sending.size(); }

    template <class MutableBuffers, class Token>
    auto async_read_some(const MutableBuffers &buffers, Token &&token)
    {
        return asio::async_initiate<Token, void(std::error_code, std::size_t)>(
            [this](auto handler, const MutableBuffers &buffers) {
                if (held() == 0 && asio::buffer_size(buffers) != 0) {
                    if (m_readsWithoutWaiting)
                        complete(std::move(handler), asio::error::would_block, 0);
                    else
                        refill(std::move(handler), buffers);
                    return;
                }
                complete(std::move(handler), std::error_code(), take(buffers));
            },
            token, buffers);
    }

    template <class ConstBuffers, class Token>
    auto async_write_some(const ConstBuffers &buffers, Token &&token)
    {
        return asio::async_initiate<Token, void(std::error_code, std::size_t)>(
            [this](auto handler, const ConstBuffers &buffers) {
                if (m_sendError) {
                    complete(std::move(handler), m_sendError, 0);
                    return;
                }
                const std::size_t count = asio::buffer_size(buffers);
                for (auto at = asio::buffer_sequence_begin(buffers); at != asio::buffer_sequence_end(buffers); ++at) {
                    const auto *bytes = static_cast<const char *>(asio::const_buffer(*at).data());
                    m_waiting.insert(m_waiting.end(), bytes, bytes + asio::const_buffer(*at).size());
                }
                if (m_holdWrites && m_waiting.size() < kWriteBehind) {
                    completeHeld(std::move(handler), count);
                    return;
                }
                async_flush([handler = std::move(handler), count](std::error_code error) mutable {
                    std::move(handler)(error, error ? 0 : count);
                });
            },
            token, buffers);
    }

    // Completes once every byte written so far has been handed to the
    // system, or with the error of the send that failed.
    template <class Token>
    auto async_flush(Token &&token)
    {
        return asio::async_compose<Token, void(std::error_code)>(Flush{*this}, token, m_socket);
    }

private:
    // Completions are posted, never run inside the call, so a caller that
    // loops on memory cannot grow the stack.
    template <class Handler>
    void complete(Handler handler, std::error_code error, std::size_t count)
    {
        asio::post(m_socket.get_executor(), [handler = std::move(handler), error, count]() mutable {
            std::move(handler)(error, count);
        });
    }

    // A held write completes inside the call: a post would cost a round of
    // the event loop (one epoll_wait) per record. asio's TLS stream and
    // composed writes return as soon as they have started the next layer's
    // operation, so running their continuation here is safe. The nesting
    // this builds is bounded per thread (past the bound the completion is
    // posted), and counted outside the socket, which the continuation may
    // end.
    template <class Handler>
    void completeHeld(Handler handler, std::size_t count)
    {
        int &nesting = heldNesting();
        if (nesting >= kHeldNestingLimit) {
            complete(std::move(handler), std::error_code(), count);
            return;
        }
        ++nesting;
        std::move(handler)(std::error_code(), count);
        --nesting;
    }
    static constexpr int kHeldNestingLimit = 8;
    // One count per thread, whatever the handler's type.
    static int &heldNesting()
    {
        static thread_local int nesting = 0;
        return nesting;
    }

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

    bool sending() const { return !m_sending.empty(); }

    // One send at a time: what is waiting goes out whole, in one system call
    // where the socket takes it (asio::async_write would split it at 64 KiB),
    // while newer writes wait behind it. A flush that finds another's send
    // under way waits on m_sent, which the end of that send wakes.
    struct Flush
    {
        BufferedSocket &socket;
        bool ownsSend = false;
        bool waited = false;

        template <class Self>
        void operator()(Self &self, std::error_code error = {}, std::size_t count = 0)
        {
            BufferedSocket &s = socket;
            if (ownsSend) {
                s.m_sendOffset += count;
                if (!error && s.m_sendOffset < s.m_sending.size()) {
                    s.m_socket.async_write_some(asio::buffer(s.m_sending) + s.m_sendOffset, std::move(self));
                    return;
                }
                if (error && !s.m_sendError)
                    s.m_sendError = error;
                s.m_sending.clear();
                s.m_sendOffset = 0;
                ownsSend = false;
                s.m_sent.cancel();
            }
            if (s.m_sendError || (!s.sending() && s.m_waiting.empty())) {
                finish(std::move(self), s.m_sendError);
                return;
            }
            waited = true;
            if (s.sending()) {
                s.m_sent.async_wait(std::move(self));
                return;
            }
            std::swap(s.m_waiting, s.m_sending);
            ownsSend = true;
            s.m_sent.expires_at(asio::steady_timer::time_point::max());
            s.m_socket.async_write_some(asio::buffer(s.m_sending), std::move(self));
        }

        // Never completes inside the call that started it.
        template <class Self>
        void finish(Self self, std::error_code error)
        {
            if (waited) {
                self.complete(error);
                return;
            }
            asio::post(socket.m_socket.get_executor(),
                       [self = std::move(self), error]() mutable { self.complete(error); });
        }
    };

    TcpSocket m_socket;
    std::vector<char> m_storage;
    std::size_t m_begin = 0;
    std::size_t m_end = 0;
    bool m_readsWithoutWaiting = false;

    std::vector<char> m_waiting;
    std::vector<char> m_sending;
    std::size_t m_sendOffset = 0;
    asio::steady_timer m_sent;
    std::error_code m_sendError;
    bool m_holdWrites = false;

    // Sets one of the modes for as long as it lives.
    template <bool BufferedSocket::*Mode>
    class ScopedMode
    {
    public:
        explicit ScopedMode(BufferedSocket &socket) : m_socket(socket) { m_socket.*Mode = true; }
        ~ScopedMode() { m_socket.*Mode = false; }
        ScopedMode(const ScopedMode &) = delete;
        ScopedMode &operator=(const ScopedMode &) = delete;

    private:
        BufferedSocket &m_socket;
    };

public:
    // Reads that would have to wait for the socket complete at once with
    // would_block instead: a reader gathers what has arrived without waiting
    // for more.
    using ReadsWithoutWaiting = ScopedMode<&BufferedSocket::m_readsWithoutWaiting>;
    // Writes are gathered (see above). The hold stays set while a held write
    // is suspended, so a write the TLS engine makes meanwhile (for the other
    // direction's read) is held too; safe, as the holding pump always flushes
    // before it waits or ends.
    using HeldWrites = ScopedMode<&BufferedSocket::m_holdWrites>;
};

} // namespace orvex::companion
