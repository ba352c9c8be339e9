/*
 * Builds the TLS contexts the companions use and opens outgoing connections. connectTls resolves a
 * host to IPv4 endpoints and hands them to connectFrom for a plain TCP connection. It then wraps
 * the socket in a TLS stream and runs the client handshake with the certificate tied to the host.
 * Either step can be bounded by a StreamDeadline, which closes the stream when time runs out; a
 * timeout is told apart from other failures by asking the deadline whether it expired.
 */
#include "common/tls.h"

#include "common/stream_deadline.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <system_error>

namespace orvex::companion {

asio::ssl::context clientContext(const std::string &caFile)
{
    asio::ssl::context context(asio::ssl::context::tls_client);
    // Only TLS 1.2 and later stay enabled; the server context below uses the same option set.
    context.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2
                        | asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1
                        | asio::ssl::context::no_tlsv1_1);
    context.load_verify_file(caFile);
    // The handshake fails when the server sends no certificate or one that does not chain to
    // caFile.
    context.set_verify_mode(asio::ssl::verify_peer | asio::ssl::verify_fail_if_no_peer_cert);
    return context;
}

asio::ssl::context serverContext(const std::string &certificateFile, const std::string &keyFile)
{
    asio::ssl::context context(asio::ssl::context::tls_server);
    context.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2
                        | asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1
                        | asio::ssl::context::no_tlsv1_1);
    context.use_certificate_chain_file(certificateFile);
    context.use_private_key_file(keyFile, asio::ssl::context::pem);
    return context;
}

asio::awaitable<TcpSocket> connectFrom(asio::ip::tcp::resolver::results_type endpoints,
                                       std::optional<asio::ip::address> bindAddress,
                                       std::optional<std::chrono::milliseconds> limit)
{
    auto executor = co_await asio::this_coro::executor;
    // One point in time is shared by every endpoint. With a 5000 ms limit, a first attempt that
    // fails after 3000 ms leaves the next one 2000 ms. Without a limit the value is computed but
    // never read.
    const auto giveUpAt = std::chrono::steady_clock::now() + limit.value_or(std::chrono::milliseconds(0));
    std::error_code lastError = asio::error::host_not_found;
    for (const auto &entry : endpoints) {
        asio::ip::tcp::endpoint endpoint = entry.endpoint();
        // An IPv4-mapped IPv6 address is an IPv4 destination: an IPv6 socket
        // reaches it only where dual stack is on (not by default on Windows).
        if (endpoint.address().is_v6() && endpoint.address().to_v6().is_v4_mapped())
            endpoint.address(asio::ip::make_address_v4(asio::ip::v4_mapped, endpoint.address().to_v6()));
        // With a bind address, only endpoints of its family are tried. If every endpoint is
        // skipped, the host_not_found set above is what gets thrown.
        if (bindAddress && bindAddress->is_v4() != endpoint.address().is_v4())
            continue;
        TcpSocket socket(executor);
        std::error_code error;
        socket.open(endpoint.protocol(), error);
        if (!error && bindAddress)
            socket.bind(asio::ip::tcp::endpoint(*bindAddress, 0), error);
        if (!error) {
            std::optional<StreamDeadline<TcpSocket>> deadline;
            // The remaining time is clamped at zero, so an endpoint reached after the budget is
            // spent gets a timer that fires at once.
            if (limit)
                deadline.emplace(socket, std::max(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                      giveUpAt - std::chrono::steady_clock::now()),
                                                  std::chrono::milliseconds(0)));
            co_await socket.async_connect(endpoint, asio::redirect_error(asio::use_awaitable, error));
            // An expired deadline ends the whole loop instead of moving to the next endpoint,
            // because the shared budget is gone.
            if (deadline && deadline->expired()) {
                lastError = asio::error::timed_out;
                break;
            }
        }
        if (!error) {
            // If disabling Nagle fails, the connected socket is still returned.
            socket.set_option(asio::ip::tcp::no_delay(true), error);
            co_return socket;
        }
        lastError = error;
    }
    throw std::system_error(lastError);
}

asio::awaitable<std::unique_ptr<TlsStream>> connectTls(asio::ssl::context &context, std::string host,
                                                       unsigned short port,
                                                       std::optional<asio::ip::address> bindAddress,
                                                       std::optional<std::chrono::milliseconds> handshakeLimit)
{
    auto executor = co_await asio::this_coro::executor;
    asio::ip::tcp::resolver resolver(executor);
    std::unique_ptr<TlsStream> stream;
    try {
        const auto endpoints =
            co_await resolver.async_resolve(asio::ip::tcp::v4(), host, std::to_string(port), asio::use_awaitable);
        stream = std::make_unique<TlsStream>(co_await connectFrom(endpoints, bindAddress, handshakeLimit), context);
    } catch (const std::system_error &error) {
        // Only resolution and connection failures become Unreachable; TLS and certificate errors
        // below propagate as other exception types.
        throw Unreachable(error.what());
    }

    SSL *ssl = stream->native_handle();
    SSL_set_tlsext_host_name(ssl, host.c_str());
    // A literal address must match an IP entry of the certificate, a name a DNS entry.
    std::error_code parseError;
    asio::ip::make_address(host, parseError);
    X509_VERIFY_PARAM *parameters = SSL_get0_param(ssl);
    const int checked = parseError ? X509_VERIFY_PARAM_set1_host(parameters, host.c_str(), host.size())
                                   : X509_VERIFY_PARAM_set1_ip_asc(parameters, host.c_str());
    if (checked != 1)
        throw std::runtime_error("cannot check the certificate against " + host);
    std::optional<StreamDeadline<TlsStream>> deadline;
    if (handshakeLimit)
        deadline.emplace(*stream, *handshakeLimit);
    std::error_code error;
    co_await stream->async_handshake(asio::ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, error));
    // The expiry check comes before the error check because closing the stream also makes the
    // handshake fail, and the timeout is the clearer reason.
    if (deadline && deadline->expired())
        throw std::runtime_error("no TLS handshake within " + std::to_string(handshakeLimit->count()) + " ms");
    if (error)
        throw std::system_error(error);
    co_return stream;
}

bool isEndOfStream(const std::error_code &error)
{
    // operation_aborted is included, so an operation cancelled by closing its stream, as a
    // StreamDeadline or a Splice does, also reads as end of stream.
    return error == asio::error::eof || error == asio::ssl::error::stream_truncated
        || error == asio::error::connection_reset || error == asio::error::operation_aborted
        || error == asio::error::broken_pipe;
}

} // namespace orvex::companion
