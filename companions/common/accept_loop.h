#pragma once

#include "common/tls.h"

#include <chrono>
#include <vector>

namespace orvex::companion {

// Accepts connections for as long as the acceptor is open and hands each to
// onAccepted. A failed accept (out of descriptors, a connection reset while
// queued) costs one short pause, never the listener.
template <class OnAccepted>
asio::awaitable<void> acceptForever(asio::ip::tcp::acceptor &acceptor, OnAccepted onAccepted)
{
    asio::steady_timer pause(acceptor.get_executor());
    while (acceptor.is_open()) {
        std::error_code error;
        TcpSocket socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, error));
        if (error == asio::error::operation_aborted)
            co_return;
        if (error) {
            pause.expires_after(std::chrono::milliseconds(100));
            co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, error));
            continue;
        }
        std::error_code ignored;
        socket.set_option(asio::ip::tcp::no_delay(true), ignored);
        onAccepted(std::move(socket));
    }
}

// The same, handing over in one batch the connections that are waiting
// together (at most largest), so per-connection work that reads a system
// table can read it once for a burst.
template <class OnBatch>
asio::awaitable<void> acceptBatchesForever(asio::ip::tcp::acceptor &acceptor, std::size_t largest, OnBatch onBatch)
{
    co_await acceptForever(acceptor, [&acceptor, largest, &onBatch](TcpSocket first) {
        std::vector<TcpSocket> batch;
        batch.push_back(std::move(first));
        std::error_code error;
        acceptor.non_blocking(true, error);
        while (!error && batch.size() < largest) {
            TcpSocket next = acceptor.accept(error);
            if (!error) {
                next.set_option(asio::ip::tcp::no_delay(true), error);
                error.clear();
                batch.push_back(std::move(next));
            }
        }
        onBatch(std::move(batch));
    });
}

} // namespace orvex::companion
