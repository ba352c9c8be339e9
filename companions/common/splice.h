#pragma once

#include "common/pump_io.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orvex::companion {

// Two connected streams that copy to each other. When one side ends its
// sending (end of stream), the other side's sending half is shut down and the
// opposite direction carries on, so an answer to a half-closed request still
// arrives; both are closed once both directions have ended, or on an error
// (what was already read from a failed source is flushed first). Bytes
// already read past a handshake go first. With an idle limit, a pair that
// carries nothing either way for that long is closed, so a stalled peer
// cannot hold its descriptors for ever.
template <class A, class B>
class Splice : public std::enable_shared_from_this<Splice<A, B>>
{
public:
    Splice(std::unique_ptr<A> a, std::unique_ptr<B> b, std::function<void()> onEnd,
           std::optional<std::chrono::milliseconds> idleLimit)
        : m_a(std::move(a))
        , m_b(std::move(b))
        , m_onEnd(std::move(onEnd))
        , m_idleLimit(idleLimit)
        , m_idle(m_a->get_executor())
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
        if (m_idleLimit)
            asio::co_spawn(executor, watchIdle(this->shared_from_this()), asio::detached);
    }

private:
    void close()
    {
        if (m_closed)
            return;
        m_closed = true;
        m_idle.cancel();
        closeStream(*m_a);
        closeStream(*m_b);
    }

    static asio::awaitable<void> watchIdle(std::shared_ptr<Splice> self)
    {
        while (!self->m_closed) {
            self->m_idle.expires_at(self->m_lastActivity + *self->m_idleLimit);
            std::error_code error;
            co_await self->m_idle.async_wait(asio::redirect_error(asio::use_awaitable, error));
            if (!self->m_closed && std::chrono::steady_clock::now() >= self->m_lastActivity + *self->m_idleLimit)
                self->close();
        }
    }

    // One direction ended cleanly; the pair closes when the other has too.
    void directionEnded()
    {
        if (++m_endedDirections == 2)
            close();
    }

    // Gathers what the source has at once into the buffer and writes it in
    // one go; only when nothing more is there does it flush what the
    // destination holds and wait.
    template <class From, class To>
    static asio::awaitable<void> pump(std::shared_ptr<Splice> self, From &from, To &to, std::string initial)
    {
        try {
            if (!initial.empty())
                co_await asio::async_write(to, asio::buffer(initial), asio::use_awaitable);
            std::vector<char> buffer(kPumpBuffer);
            for (;;) {
                std::error_code error;
                std::size_t count = co_await readAtOnce(from, asio::buffer(buffer), error);
                if (count == 0 && error == asio::error::would_block) {
                    co_await flush(to);
                    error = {};
                    count = co_await readWaiting(from, asio::buffer(buffer), error);
                }
                if (count > 0) {
                    self->m_lastActivity = std::chrono::steady_clock::now();
                    co_await writeHeld(to, asio::buffer(buffer.data(), count));
                }
                if (error == asio::error::eof || error == asio::ssl::error::stream_truncated) {
                    co_await endSending(to);
                    self->directionEnded();
                    co_return;
                }
                if (error && error != asio::error::would_block) {
                    // What was read before the failure still goes out, as far
                    // as it can (a failed flush throws; the idle limit bounds it).
                    co_await flush(to);
                    break;
                }
            }
        } catch (const std::exception &) {
            // A failed write or flush: the pair cannot go on.
        }
        self->close();
    }

    static constexpr std::size_t kPumpBuffer = 64 * 1024;

    std::unique_ptr<A> m_a;
    std::unique_ptr<B> m_b;
    std::function<void()> m_onEnd;
    std::optional<std::chrono::milliseconds> m_idleLimit;
    asio::steady_timer m_idle;
    std::chrono::steady_clock::time_point m_lastActivity = std::chrono::steady_clock::now();
    int m_endedDirections = 0;
    bool m_closed = false;
};

template <class A, class B>
void splice(std::unique_ptr<A> a, std::unique_ptr<B> b, std::string initialToB = {}, std::string initialToA = {},
            std::function<void()> onEnd = {}, std::optional<std::chrono::milliseconds> idleLimit = {})
{
    auto pair = std::make_shared<Splice<A, B>>(std::move(a), std::move(b), std::move(onEnd), idleLimit);
    pair->start(std::move(initialToB), std::move(initialToA));
}

} // namespace orvex::companion
