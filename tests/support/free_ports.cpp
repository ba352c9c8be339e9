#include "support/free_ports.h"

#include <QRandomGenerator>
#include <QTcpServer>

#include <stdexcept>

namespace orvex::test {

namespace {

// Linux hands out 32768 and up for outgoing connections (and for port 0).
constexpr quint16 kFirstPort = 20000;
constexpr quint16 kLastPort = 32767;

} // namespace

quint16 freeLoopbackPort()
{
    for (int attempt = 0; attempt < 200; ++attempt) {
        const auto port = static_cast<quint16>(QRandomGenerator::global()->bounded(kFirstPort, kLastPort + 1));
        QTcpServer server;
        if (server.listen(QHostAddress::LocalHost, port))
            return port;
    }
    throw std::runtime_error("no free port");
}

} // namespace orvex::test
