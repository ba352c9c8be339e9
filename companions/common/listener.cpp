/*
 * Opens a listening socket on an "address:port" text, chaining open, claimAddress, bind and listen
 * through one error code, so the first failure stops the rest and is reported with its reason.
 */
#include "common/listener.h"

#include "common/command_line.h"

#include <stdexcept>

namespace orvex::companion {

asio::ip::tcp::acceptor bindListener(asio::io_context &io, const std::string &address)
{
    const HostPort listen = parseHostPort(address);
    std::error_code error;
    // A host name fails make_address, which takes only numeric addresses, and is reported as a
    // usage error.
    const asio::ip::address host = asio::ip::make_address(listen.host, error);
    if (error)
        throw UsageError("cannot bind " + address + ": not an IP address");
    asio::ip::tcp::acceptor acceptor(io);
    const asio::ip::tcp::endpoint endpoint(host, listen.port);
    acceptor.open(endpoint.protocol(), error);
    if (!error)
        claimAddress(acceptor, error);
    if (!error)
        acceptor.bind(endpoint, error);
    if (!error)
        acceptor.listen(asio::socket_base::max_listen_connections, error);
    if (error)
        throw std::runtime_error("cannot bind " + address + ": " + error.message());
    return acceptor;
}

} // namespace orvex::companion
