#include "client/relay_dialer.h"

#include "common/command_line.h"
#include "common/relay_protocol.h"

namespace orvex::companion {

RelayDialer::RelayDialer(asio::ssl::context &context, std::string relayHost, unsigned short relayPort,
                         std::string token, std::string country, std::string city)
    : m_context(context)
    , m_relayHost(std::move(relayHost))
    , m_relayPort(relayPort)
    , m_token(std::move(token))
    , m_country(std::move(country))
    , m_city(std::move(city))
{
}

asio::awaitable<OpenedStream> RelayDialer::open(std::string host, unsigned short port)
{
    relay::HeaderBlock request{std::string(relay::kClientGreeting),
                               {{"token", m_token}, {"country", m_country}}};
    if (!m_city.empty())
        request.fields.emplace_back("city", m_city);
    request.fields.emplace_back("target", formatHostPort(host, port));
    // Checked before anything is sent: a destination name with control characters never reaches the relay.
    const std::string header = relay::formatHeaderBlock(request);

    OpenedStream opened;
    opened.stream = co_await connectTls(m_context, m_relayHost, m_relayPort, std::nullopt);
    co_await asio::async_write(*opened.stream, asio::buffer(header), asio::use_awaitable);
    asio::streambuf buffer(relay::kMaxLineBytes + 1);
    const relay::StatusLine status = relay::parseStatusLine(co_await relay::readLine(*opened.stream, buffer));
    if (status.code != 200)
        throw RelayRefusal(status.code, status.text);
    opened.buffered = relay::takeBuffered(buffer);
    co_return opened;
}

} // namespace orvex::companion
