#pragma once

#include "common/tls.h"

#include <chrono>
#include <memory>

namespace orvex::companion {

// Closes a stream whose peer takes longer than the limit, for as long as the
// deadline lives. A timer handler already queued when the deadline ends finds
// it disarmed and leaves the stream (which may be gone by then) alone; so the
// deadline must not outlive the stream.
template <class Stream>
class StreamDeadline
{
public:
    StreamDeadline(Stream &stream, std::chrono::milliseconds limit)
        : m_timer(std::make_shared<asio::steady_timer>(stream.get_executor(), limit))
    {
        m_timer->async_wait([&stream, state = m_state, timer = m_timer](const std::error_code &error) {
            if (!error && state->armed) {
                state->expired = true;
                closeStream(stream);
            }
        });
    }
    ~StreamDeadline()
    {
        m_state->armed = false;
        m_timer->cancel();
    }
    StreamDeadline(const StreamDeadline &) = delete;
    StreamDeadline &operator=(const StreamDeadline &) = delete;

    // Whether the stream was closed for taking too long.
    bool expired() const { return m_state->expired; }

private:
    struct State
    {
        bool armed = true;
        bool expired = false;
    };
    std::shared_ptr<State> m_state = std::make_shared<State>();
    std::shared_ptr<asio::steady_timer> m_timer;
};

} // namespace orvex::companion
