#pragma once

#include <asio.hpp>
#include <asio/ssl.hpp>

#include "common/buffered_socket.h"

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace orvex::companion {

using TcpSocket = asio::ip::tcp::socket;
using TlsStream = asio::ssl::stream<BufferedSocket>;

// A client context that trusts only the certificates of caFile (never the
// system's roots) and insists on a valid peer certificate.
asio::ssl::context clientContext(const std::string &caFile);

// A server context with the given certificate chain and key files.
asio::ssl::context serverContext(const std::string &certificateFile, const std::string &keyFile);

// The peer could not be reached at all: its name did not resolve or no
// connection was accepted.
struct Unreachable : std::runtime_error
{
    using std::runtime_error::runtime_error;
};

// Resolves host (IPv4 only: every party lives in 127.0.0.0/8 or the public
// IPv4 internet), connects, optionally from bindAddress, and completes the TLS
// handshake with the certificate checked against host. With a handshakeLimit
// the connection and then the handshake each get that long (a peer that
// drops the connection request, or accepts and hangs, is given up). Throws
// Unreachable when no connection came about.
asio::awaitable<std::unique_ptr<TlsStream>> connectTls(asio::ssl::context &context, std::string host,
                                                       unsigned short port,
                                                       std::optional<asio::ip::address> bindAddress,
                                                       std::optional<std::chrono::milliseconds> handshakeLimit = {});

// Connects a plain TCP socket to one of the given endpoints, optionally from
// bindAddress, within limit when one is given (all attempts together).
asio::awaitable<TcpSocket> connectFrom(asio::ip::tcp::resolver::results_type endpoints,
                                       std::optional<asio::ip::address> bindAddress,
                                       std::optional<std::chrono::milliseconds> limit = {});

// TCP keepalive probes after a minute of silence, so a leg whose far end
// vanished (a NAT entry dropped, a host gone) is noticed and closed.
void enableKeepalive(TcpSocket &socket);

// End of stream, whatever the layer says (a peer that drops TLS without
// close_notify is treated as one that closed).
bool isEndOfStream(const std::error_code &error);

inline void closeStream(TcpSocket &socket)
{
    std::error_code ignored;
    socket.shutdown(TcpSocket::shutdown_both, ignored);
    socket.close(ignored);
}

inline void closeStream(TlsStream &stream)
{
    closeStream(stream.next_layer().next_layer());
}

// A lookup that takes too long is given up like a stream that is closed.
inline void closeStream(asio::ip::tcp::resolver &resolver)
{
    resolver.cancel();
}

} // namespace orvex::companion
