// orvex-devnet: the local relay network's services, one role per process:
//   relay  the HTTPS API and the client and contributor endpoints
//   info   the IP information service (plain HTTP)
//   echo   the address echo service (HTTPS)
//   exits  prints "<token> <address>" for each configured exit (for the launcher)
//   bulk   a plain HTTP source of --size-mb megabytes (for scripts/bench)
//   direct a client endpoint that opens loopback targets itself, without an
//          exit agent (for scripts/bench)
// Each prints "devnet <role> ready" with its ports on standard output once it
// listens (a port of 0 in the configuration lets the system choose one), and
// ends on SIGTERM or SIGINT.
#include "common/accept_loop.h"
#include "common/command_line.h"
#include "common/end_request.h"
#include "common/process_start.h"
#include "devnet_config.h"
#include "direct_exit.h"
#include "lookup_services.h"
#include "relay_api.h"
#include "relay_tunnels.h"

#include <algorithm>
#include <iostream>

using namespace orvex;
using namespace orvex::devnet;

namespace {

// Listens on loopback only, on the given port or, for 0, on a port the system picks; callers read
// the real port back from local_endpoint. reuse_address lets a restarted process bind a port that
// is still in TIME_WAIT.
asio::ip::tcp::acceptor listen(asio::io_context &io, unsigned short port)
{
    const asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
    asio::ip::tcp::acceptor acceptor(io);
    acceptor.open(endpoint.protocol());
    acceptor.set_option(asio::socket_base::reuse_address(true));
    std::error_code error;
    // Bind is the step that fails when the port is taken, so its error becomes an exception naming
    // the port, which main reports before exiting with 1.
    acceptor.bind(endpoint, error);
    if (error)
        throw std::runtime_error("cannot bind 127.0.0.1:" + std::to_string(port) + ": " + error.message());
    acceptor.listen();
    return acceptor;
}

// A server's exception is rethrown from this completion handler, so it escapes io.run() and ends
// the role through main's catch, rather than leaving a dead listener in a running process.
void spawnServer(asio::io_context &io, asio::awaitable<void> server)
{
    asio::co_spawn(io, std::move(server), [](std::exception_ptr failure) {
        if (failure)
            std::rethrow_exception(failure);
    });
}

int runRelay(asio::io_context &io, const companion::CommandLine &options, const DevnetConfig &config)
{
    asio::ssl::context tls = companion::serverContext(options.required("cert"), options.required("key"));
    RelayState state(config, options.value("state"));
    state.requireUpdate = options.flag("require-update");
    asio::ip::tcp::acceptor api = listen(io, config.ports.api);
    asio::ip::tcp::acceptor client = listen(io, config.ports.client);
    asio::ip::tcp::acceptor contributor = listen(io, config.ports.contributor);
    const unsigned short apiPort = api.local_endpoint().port();

    std::optional<UpdateOffer> offer;
    // An update is offered only when offer-update names an installer. Only then are offer-version
    // and signing-key required, and a missing one throws before any server starts.
    if (const auto installer = options.value("offer-update"))
        offer = UpdateOffer::sign(*installer, options.required("offer-version"), options.required("signing-key"));
    RelayApi relayApi(state, offer, apiPort);
    TunnelLimits limits;
    // read-timeout-ms replaces the handshake limit, and serveHttp also uses that same limit to
    // bound each whole API exchange.
    if (const auto readTimeout = options.value("read-timeout-ms"))
        limits.handshake = std::chrono::milliseconds(std::stoul(*readTimeout));
    // The lambda holds relayApi, which lives on this frame, by reference. io.run() below does not
    // return until the process is told to end, so the reference outlives every request.
    spawnServer(io, serveHttp(
                        api, &tls, [&](const HttpRequest &request) { return relayApi.handle(request); }, limits.handshake));
    spawnServer(io, serveClientEndpoint(client, tls, state, limits));
    spawnServer(io, serveContributorEndpoint(contributor, tls, state, limits));
    // The ready line is printed only after all three acceptors listen. std::endl flushes it, so a
    // launcher reading standard output sees the ports at once.
    std::cout << "devnet relay ready api=" << apiPort << " client=" << client.local_endpoint().port()
              << " contributor=" << contributor.local_endpoint().port() << std::endl;
    io.run();
    return 0;
}

int runInfo(asio::io_context &io, const companion::CommandLine &options, const DevnetConfig &config)
{
    const std::optional<std::string> ownAddress = options.value("own-address");
    asio::ip::tcp::acceptor acceptor = listen(io, config.ports.info);
    // A null TLS context makes this service plain HTTP. config and ownAddress are captured by
    // reference and live until io.run() returns.
    spawnServer(io, serveHttp(acceptor, nullptr,
                              [&](const HttpRequest &request) { return ipInformation(config, ownAddress, request); }));
    std::cout << "devnet info ready port=" << acceptor.local_endpoint().port() << std::endl;
    io.run();
    return 0;
}

int runEcho(asio::io_context &io, const companion::CommandLine &options, const DevnetConfig &config)
{
    asio::ssl::context tls = companion::serverContext(options.required("cert"), options.required("key"));
    asio::ip::tcp::acceptor acceptor = listen(io, config.ports.echo);
    spawnServer(io, serveHttp(acceptor, &tls, &addressEcho));
    std::cout << "devnet echo ready port=" << acceptor.local_endpoint().port() << std::endl;
    io.run();
    return 0;
}

// Serves the same bytes to every GET without copying them per request.
asio::awaitable<void> serveBulk(std::unique_ptr<companion::TcpSocket> socket, std::shared_ptr<const std::string> block,
                                std::size_t total)
{
    // The head is read but never parsed, so any request up to kMaxHeadBytes gets the same answer.
    // A longer head or a dropped peer throws and quietly ends only this connection.
    try {
        asio::streambuf request(kMaxHeadBytes);
        co_await asio::async_read_until(*socket, request, "\r\n\r\n", asio::use_awaitable);
        const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: "
                               + std::to_string(total) + "\r\nConnection: close\r\n\r\n";
        co_await asio::async_write(*socket, asio::buffer(head), asio::use_awaitable);
        // The shared block is written again and again. With --size-mb=3 the total is 3145728
        // bytes, so three full 1048576-byte writes go out; the min only shortens a final partial
        // block.
        for (std::size_t sent = 0; sent < total;) {
            const std::size_t count = std::min(block->size(), total - sent);
            co_await asio::async_write(*socket, asio::buffer(block->data(), count), asio::use_awaitable);
            sent += count;
        }
        companion::closeStream(*socket);
    } catch (const std::exception &) {
    }
}

asio::awaitable<void> acceptBulk(asio::ip::tcp::acceptor &acceptor, std::size_t total)
{
    // One 1 MiB block of 'x' is built per listener and shared by every connection, so memory stays
    // flat however many clients download.
    const auto block = std::make_shared<const std::string>(1024 * 1024, 'x');
    // Each accepted socket gets its own detached coroutine, so downloads run side by side while
    // acceptForever keeps accepting.
    co_await companion::acceptForever(acceptor, [&acceptor, block, total](companion::TcpSocket socket) {
        asio::co_spawn(acceptor.get_executor(),
                       serveBulk(std::make_unique<companion::TcpSocket>(std::move(socket)), block, total),
                       asio::detached);
    });
}

int runBulk(asio::io_context &io, const companion::CommandLine &options)
{
    // A non-numeric size throws from std::stoul and is reported by main.
    const std::size_t megabytes = std::stoul(options.required("size-mb"));
    asio::ip::tcp::acceptor acceptor = listen(io, 0);
    spawnServer(io, acceptBulk(acceptor, megabytes * 1024 * 1024));
    std::cout << "devnet bulk ready port=" << acceptor.local_endpoint().port() << std::endl;
    io.run();
    return 0;
}

int runDirect(asio::io_context &io, const companion::CommandLine &options)
{
    asio::ssl::context tls = companion::serverContext(options.required("cert"), options.required("key"));
    asio::ip::tcp::acceptor acceptor = listen(io, 0);
    spawnServer(io, serveDirectExit(acceptor, tls, TunnelLimits().handshake));
    std::cout << "devnet direct ready port=" << acceptor.local_endpoint().port() << std::endl;
    io.run();
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    // The first argument names the role and is removed, so only options reach the parser. An empty
    // list leaves the role empty, which falls through to the usage text.
    std::vector<std::string> arguments = companion::beginProcess(argc, argv);
    const std::string role = arguments.empty() ? "" : arguments.front();
    if (!arguments.empty())
        arguments.erase(arguments.begin());
    try {
        const companion::CommandLine options(arguments,
                                             {"config", "cert", "key", "state", "require-update",
                                              "offer-update", "offer-version", "signing-key", "own-address", "size-mb",
                                              "read-timeout-ms"});
        asio::io_context io(1);
        // On an end request, io.stop() makes io.run() return, so the role function returns 0.
        const companion::EndRequest end(io, [&io] { io.stop(); });
        // bulk and direct are dispatched before the configuration is loaded because neither reads
        // it, so they run without --config.
        if (role == "bulk")
            return runBulk(io, options);
        if (role == "direct")
            return runDirect(io, options);
        const DevnetConfig config = DevnetConfig::load(options.required("config"));
        if (role == "relay")
            return runRelay(io, options, config);
        if (role == "info")
            return runInfo(io, options, config);
        if (role == "echo")
            return runEcho(io, options, config);
        // exits only reads the configuration and prints one "token address" line per exit; nothing
        // listens.
        if (role == "exits") {
            for (const ExitEntry &exit : config.exits)
                std::cout << exit.token << ' ' << exit.network.address << '\n';
            return 0;
        }
        // A missing or unknown role prints the usage and exits with 2, which keeps it apart from
        // 1, the code for a failure while running.
        std::cerr << "usage: orvex-devnet relay|info|echo|exits --config=FILE [options] | bulk --size-mb=N"
                     " | direct --cert=FILE --key=FILE\n";
        return 2;
    } catch (const std::exception &error) {
        std::cerr << "orvex-devnet " << role << ": " << error.what() << std::endl;
        return 1;
    }
}
