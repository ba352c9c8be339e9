/*
 * Waits once, through an asio signal_set on the io_context, for SIGTERM or SIGINT and then calls
 * onEnd; a wait that ends with an error calls nothing.
 */
#include "common/end_request.h"

#include <asio/signal_set.hpp>

#include <csignal>

namespace orvex::companion {

struct EndRequest::Watch
{
    explicit Watch(asio::io_context &io) : signals(io, SIGTERM, SIGINT) {}
    asio::signal_set signals;
};

EndRequest::EndRequest(asio::io_context &io, std::function<void()> onEnd) : m_watch(std::make_unique<Watch>(io))
{
    m_watch->signals.async_wait([onEnd = std::move(onEnd)](const std::error_code &error, int) {
        if (!error)
            onEnd();
    });
}

EndRequest::~EndRequest() = default;

} // namespace orvex::companion
