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
        m_timer->async_wait([&stream, armed = m_armed, timer = m_timer](const std::error_code &error) {
            if (!error && *armed)
                closeStream(stream);
        });
    }
    ~StreamDeadline()
    {
        *m_armed = false;
        m_timer->cancel();
    }
    StreamDeadline(const StreamDeadline &) = delete;
    StreamDeadline &operator=(const StreamDeadline &) = delete;

private:
    std::shared_ptr<bool> m_armed = std::make_shared<bool>(true);
    std::shared_ptr<asio::steady_timer> m_timer;
};

} // namespace orvex::companion
