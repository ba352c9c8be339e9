// orvex-client: the local proxy. SOCKS5 on -listen, an HTTP proxy on
// -http-listen; every accepted connection becomes one TLS stream to the
// relay's client endpoint, which hands it to an exit in -country (-city).
#include "client/client_limits.h"
#include "client/http_proxy.h"
#include "client/relay_dialer.h"
#include "client/socks5.h"
#include "common/accept_loop.h"
#include "common/command_line.h"
#include "common/descriptor_limit.h"
#include "common/development_switches.h"
#include "common/end_request.h"
#include "common/listener.h"
#include "common/log.h"
#include "common/peer_owner.h"
#include "common/process_start.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <string_view>

using namespace orvex::companion;

namespace {

using Handler = asio::awaitable<void> (*)(std::unique_ptr<TcpSocket>, RelayDialer &, const ClientLimits &, Occupancy &);

// Runs one SOCKS or HTTP handler and swallows whatever it throws. pending is the connection's
// handshake place in Occupancy: it lasts until the handler returns, which for a carried stream is
// once splice has taken over, so from then on the stream counts only against its own stream slot.
asio::awaitable<void> serveOne(std::unique_ptr<TcpSocket> client, RelayDialer &dialer, const ClientLimits &limits,
                               Occupancy &occupancy, Handler handler, std::shared_ptr<void> pending)
{
    try {
        co_await handler(std::move(client), dialer, limits, occupancy);
    } catch (const std::exception &) {
        // The browser went away mid-handshake: nothing to report.
    }
    pending.reset();
}

asio::awaitable<void> acceptLoop(asio::ip::tcp::acceptor &acceptor, RelayDialer &dialer, const ClientLimits &limits,
                                 Occupancy &occupancy, Handler handler)
{
    // The batch size handed to acceptBatchesForever; the ownership check below runs over a whole
    // batch in one call.
    constexpr std::size_t kBatch = 64;
    co_await acceptBatchesForever(acceptor, kBatch, [&acceptor, &dialer, &limits, &occupancy, handler](std::vector<TcpSocket> batch) {
        // ours lines up with batch by index.
        const std::vector<bool> ours = peersAreThisUser(batch, limits.unownedPeers);
        for (std::size_t i = 0; i < batch.size(); ++i) {
            if (!ours[i]) {
                logLine("refused a connection from a program of another user");
                closeStream(batch[i]);
                continue;
            }
            // The listener goes on accepting; only this newcomer is turned away.
            std::shared_ptr<void> pending = occupancy.enterHandshake();
            if (!pending) {
                closeStream(batch[i]);
                continue;
            }
            // Each accepted connection runs in its own detached coroutine on the acceptor's
            // executor. It refers to dialer, limits and occupancy, which live in main until
            // io.run() returns.
            asio::co_spawn(acceptor.get_executor(),
                           serveOne(std::make_unique<TcpSocket>(std::move(batch[i])), dialer, limits, occupancy,
                                    handler, std::move(pending)),
                           asio::detached);
        }
    });
}

std::string upper(std::string text)
{
    // Makes country codes uppercase, so "de" is sent to the relay as "DE".
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
    return text;
}

// The tests shorten the deadlines and lower the ceiling; the check of the
// Windows build under Wine serves peers without a named owner.
ClientLimits limitsFromEnvironment()
{
    using std::chrono::milliseconds;
    ClientLimits limits;
    // In a release build the environment is never read and the constants stand.
    if (!kDevelopmentSwitches)
        return limits;
    // Each deadline comes from its own ORVEX_CLIENT_*_MS variable; the built-in value is passed as
    // both the fallback and the last bound, with one millisecond as the other.
    limits.handshake =
        millisecondsFromEnvironment("ORVEX_CLIENT_HANDSHAKE_MS", limits.handshake, milliseconds(1), limits.handshake);
    limits.relayHandshake = millisecondsFromEnvironment("ORVEX_CLIENT_RELAY_HANDSHAKE_MS", limits.relayHandshake,
                                                        milliseconds(1), limits.relayHandshake);
    limits.relayAnswer = millisecondsFromEnvironment("ORVEX_CLIENT_RELAY_ANSWER_MS", limits.relayAnswer,
                                                     milliseconds(1), limits.relayAnswer);
    limits.idle = millisecondsFromEnvironment("ORVEX_CLIENT_IDLE_MS", limits.idle, milliseconds(1), limits.idle);
    // Only the stream ceiling is taken from the environment; maxPending always keeps its constant.
    limits.maxStreams = countFromEnvironment("ORVEX_CLIENT_MAX_STREAMS", limits.maxStreams, limits.maxStreams);
    const char *serveUnowned = std::getenv("ORVEX_CLIENT_SERVE_UNOWNED_PEERS");
    // Only the exact value "1" switches this on; any other value leaves unowned peers refused.
    if (serveUnowned && std::string_view(serveUnowned) == "1")
        limits.unownedPeers = UnknownOwner::Served;
    return limits;
}

} // namespace

int main(int argc, char **argv)
{
    try {
        // Only these six options are accepted; relay, country and ca are required, and the others
        // have defaults or may be absent.
        const CommandLine options(beginProcess(argc, argv), {"relay", "listen", "http-listen", "ca", "country", "city"});
        const HostPort relay = parseHostPort(options.required("relay"));
        const std::string country = upper(options.required("country"));
        // The device token comes from the environment rather than from the command line.
        const std::string token = deviceTokenFromEnvironment();
        const ClientLimits limits = limitsFromEnvironment();
        // Every held connection is a descriptor: take all the system allows this user.
        raiseDescriptorLimit();

        // A single thread runs every coroutine, so the plain counters in Occupancy and the one
        // dialer shared by both listeners are never touched at the same time.
        asio::io_context io(1);
        asio::ssl::context tls = clientContext(options.required("ca"));
        RelayDialer dialer(tls, relay.host, relay.port, token, country, options.value("city").value_or(""),
                           limits.relayHandshake, limits.relayAnswer);

        // SOCKS first: once the HTTP port answers, both are up.
        asio::ip::tcp::acceptor socks = bindListener(io, options.value("listen").value_or("127.0.0.1:1080"));
        asio::ip::tcp::acceptor http = bindListener(io, options.value("http-listen").value_or("127.0.0.1:1081"));
        // Both listeners share one Occupancy, so their pending and stream counts fall under common
        // ceilings.
        Occupancy occupancy(limits);
        asio::co_spawn(io, acceptLoop(socks, dialer, limits, occupancy, &serveSocks5), asio::detached);
        asio::co_spawn(io, acceptLoop(http, dialer, limits, occupancy, &serveHttpProxy), asio::detached);

        // An end request stops the io_context, which makes io.run() return and the process exit
        // with 0.
        const EndRequest end(io, [&io] { io.stop(); });
        logLine("local proxy listening; exit country " + country);
        io.run();
        return 0;
    } catch (const UsageError &error) {
        logLine(std::string("orvex-client: ") + error.what());
        return 2;
    } catch (const std::exception &error) {
        logLine(std::string("orvex-client: ") + error.what());
        return 1;
    }
}
