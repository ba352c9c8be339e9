#pragma once

#include "common/tls.h"

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

namespace orvex::companion {

// The relay turned a stream down; code and reason are its status line.
struct RelayRefusal : std::runtime_error
{
    RelayRefusal(int code, const std::string &reason) : std::runtime_error(reason), code(code) {}
    int code;
};

struct OpenedStream
{
    std::unique_ptr<TlsStream> stream;
    std::string buffered;   // bytes of the destination read with the relay's answer
};

// Opens one TLS stream per proxied connection to the relay's client endpoint,
// asking for an exit in the configured country (and city). A relay that
// does not finish its TLS handshake within handshakeLimit, or its status
// line within answerLimit, is given up.
class RelayDialer
{
public:
    RelayDialer(asio::ssl::context &context, std::string relayHost, unsigned short relayPort, std::string token,
                std::string country, std::string city, std::chrono::milliseconds handshakeLimit,
                std::chrono::milliseconds answerLimit);

    asio::awaitable<OpenedStream> open(std::string host, unsigned short port);

private:
    asio::ssl::context &m_context;
    std::string m_relayHost;
    unsigned short m_relayPort;
    std::string m_token;
    std::string m_country;
    std::string m_city;
    std::chrono::milliseconds m_handshakeLimit;
    std::chrono::milliseconds m_answerLimit;
};

} // namespace orvex::companion
