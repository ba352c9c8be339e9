/*
 * Opens one stream through the relay for a proxied connection. It builds a greeting header block
 * with the token, country, optional city and target, then connects TLS within the handshake limit.
 * It then writes the header and reads a single status line within the answer limit. A 200 returns
 * the TLS stream together with any bytes read past the status line; any other status throws
 * RelayRefusal carrying that code.
 */
#include "client/relay_dialer.h"

#include "common/command_line.h"
#include "common/relay_protocol.h"
#include "common/stream_deadline.h"

namespace orvex::companion {

RelayDialer::RelayDialer(asio::ssl::context &context, std::string relayHost, unsigned short relayPort,
                         std::string token, std::string country, std::string city,
                         std::chrono::milliseconds handshakeLimit, std::chrono::milliseconds answerLimit)
    : m_context(context)
    , m_relayHost(std::move(relayHost))
    , m_relayPort(relayPort)
    , m_token(std::move(token))
    , m_country(std::move(country))
    , m_city(std::move(city))
    , m_handshakeLimit(handshakeLimit)
    , m_answerLimit(answerLimit)
{
}

asio::awaitable<OpenedStream> RelayDialer::open(std::string host, unsigned short port)
{
    relay::HeaderBlock request{std::string(relay::kClientGreeting),
                               {{"token", m_token}, {"country", m_country}}};
    // With no city the field is left out, so the relay sees only token, country and target.
    if (!m_city.empty())
        request.fields.emplace_back("city", m_city);
    request.fields.emplace_back("target", formatHostPort(host, port));
    // Checked before anything is sent: a destination name with control characters never reaches the relay.
    const std::string header = relay::formatHeaderBlock(request);

    OpenedStream opened;
    opened.stream = co_await connectTls(m_context, m_relayHost, m_relayPort, std::nullopt, m_handshakeLimit);
    asio::streambuf buffer(relay::kMaxLineBytes + 1);
    std::string line;
    {
        const StreamDeadline deadline(*opened.stream, m_answerLimit);
        try {
            co_await asio::async_write(*opened.stream, asio::buffer(header), asio::use_awaitable);
            line = co_await relay::readLine(*opened.stream, buffer);
        } catch (const std::exception &) {
            if (!deadline.expired())
                throw;
        }
        if (deadline.expired())
            throw RelayRefusal(504, "the relay did not answer within " + std::to_string(m_answerLimit.count()) + " ms");
    }
    const relay::StatusLine status = relay::parseStatusLine(line);
    if (status.code != 200)
        throw RelayRefusal(status.code, status.text);
    // Bytes read past the status line already come from the destination, so they travel with the
    // stream instead of being lost.
    opened.buffered = relay::takeBuffered(buffer);
    co_return opened;
}

} // namespace orvex::companion
