#pragma once

#include "common/tls.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace orvex::companion {

// Two connected streams that copy to each other. When one side ends its
// sending (end of stream), the other side's sending half is shut down and the
// opposite direction carries on, so an answer to a half-closed request still
// arrives; both are closed once both directions have ended, or at once on an
// error. Bytes already read past a handshake go first.
template <class A, class B>
class Splice : public std::enable_shared_from_this<Splice<A, B>>
{
public:
    Splice(std::unique_ptr<A> a, std::unique_ptr<B> b, std::function<void()> onEnd)
        : m_a(std::move(a)), m_b(std::move(b)), m_onEnd(std::move(onEnd))
    {
    }
    ~Splice()
    {
        if (m_onEnd)
            m_onEnd();
    }

    void start(std::string initialToB, std::string initialToA)
    {
        auto executor = m_a->get_executor();
        asio::co_spawn(executor, pump(this->shared_from_this(), *m_a, *m_b, std::move(initialToB)), asio::detached);
        asio::co_spawn(executor, pump(this->shared_from_this(), *m_b, *m_a, std::move(initialToA)), asio::detached);
    }

private:
    void close()
    {
        if (m_closed)
            return;
        m_closed = true;
        closeStream(*m_a);
        closeStream(*m_b);
    }

    // One direction ended cleanly; the pair closes when the other has too.
    void directionEnded()
    {
        if (++m_endedDirections == 2)
            close();
    }

    template <class From, class To>
    static asio::awaitable<void> pump(std::shared_ptr<Splice> self, From &from, To &to, std::string initial)
    {
        try {
            if (!initial.empty())
                co_await asio::async_write(to, asio::buffer(initial), asio::use_awaitable);
            std::vector<char> buffer(64 * 1024);
            for (;;) {
                std::error_code error;
                const std::size_t count = co_await from.async_read_some(
                    asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, error));
                if (error == asio::error::eof || error == asio::ssl::error::stream_truncated) {
                    shutdownSending(to);
                    self->directionEnded();
                    co_return;
                }
                if (error)
                    break;
                co_await asio::async_write(to, asio::buffer(buffer.data(), count), asio::use_awaitable);
            }
        } catch (const std::exception &) {
            // A failed write: the pair cannot go on.
        }
        self->close();
    }

    std::unique_ptr<A> m_a;
    std::unique_ptr<B> m_b;
    std::function<void()> m_onEnd;
    int m_endedDirections = 0;
    bool m_closed = false;
};

template <class A, class B>
void splice(std::unique_ptr<A> a, std::unique_ptr<B> b, std::string initialToB = {}, std::string initialToA = {},
            std::function<void()> onEnd = {})
{
    auto pair = std::make_shared<Splice<A, B>>(std::move(a), std::move(b), std::move(onEnd));
    pair->start(std::move(initialToB), std::move(initialToA));
}

} // namespace orvex::companion
