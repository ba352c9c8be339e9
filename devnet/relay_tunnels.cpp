/*
 * Accepts TLS connections on two endpoints and joins each client stream to a connected agent's
 * data connection. A client connection is read, checked and routed to an agent, then waits on a
 * PendingStream in RelayState::pending while the agent's control channel carries an OPEN line. The
 * agent answers with a separate data connection on the contributor endpoint, which acceptAgentData
 * stores in that PendingStream before cancelling its timer, and routeClient then splices the two
 * streams. Agent control connections stay registered in RelayState for as long as they answer
 * pings. Every handler runs under launch, which turns a thrown Refusal or ProtocolError into a
 * status line on a stream still held.
 */
#include "relay_tunnels.h"

#include "common/command_line.h"
#include "common/relay_protocol.h"
#include "common/splice.h"
#include "common/stream_deadline.h"
#include "common/accept_loop.h"

#include <iostream>

namespace orvex::devnet {

using companion::TcpSocket;
using companion::TlsStream;

namespace {

// A refusal for the peer: its status line is sent, then the connection closes.
struct Refusal : std::runtime_error
{
    // code is the status that refuse sends, and what() carries the reason text of that status
    // line.
    Refusal(int code, const std::string &reason) : std::runtime_error(reason), code(code) {}
    int code;
};

asio::awaitable<void> refuse(TlsStream &stream, int code, const std::string &reason)
{
    // Write errors are swallowed so that the stream is closed in every case, whether or not the
    // peer still reads.
    try {
        co_await asio::async_write(stream, asio::buffer(relay::formatStatusLine(code, reason)), asio::use_awaitable);
    } catch (const std::exception &) {
    }
    companion::closeStream(stream);
}

bool isCountryCode(const std::string &text)
{
    // Only two ASCII uppercase letters pass, e.g. "DE"; "de" or "DEU" are refused. The cast to
    // unsigned char keeps isupper defined for bytes above 127.
    return text.size() == 2 && std::isupper(static_cast<unsigned char>(text[0]))
        && std::isupper(static_cast<unsigned char>(text[1]));
}

// The connection stays with the caller (which refuses it on failure) until it is handed on.
asio::awaitable<void> routeClient(std::unique_ptr<TlsStream> &client, RelayState &state, TunnelLimits limits)
{
    // The size limit bounds the header block; any bytes read past it are later handed to splice
    // through takeBuffered.
    asio::streambuf buffer(relay::kMaxHeaderBytes);
    relay::HeaderBlock header;
    {
        // The deadline covers the TLS handshake and the header block together and ends with this
        // scope, so the later wait for the agent is bounded by agentAnswer alone.
        companion::StreamDeadline deadline(*client, limits.handshake);
        co_await client->async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
        header = co_await relay::readHeaderBlock(*client, buffer);
    }
    if (header.greeting != relay::kClientGreeting)
        throw Refusal(400, "unknown greeting");
    const std::string token = header.requiredField("token");
    if (!state.deviceByConsumerToken(token))
        throw Refusal(401, "unknown device token");
    // Checked after the token, so only a registered device is told that an update is needed.
    if (state.requireUpdate)
        throw Refusal(426, "this version of OrvexProxy must be updated");
    const std::string country = header.requiredField("country");
    if (!isCountryCode(country))
        throw Refusal(400, "country must be a two-letter code");
    // An absent city becomes empty, and the 404 text then names the country alone.
    const std::string city = header.field("city").value_or("");
    companion::HostPort target;
    try {
        // The parser reports a malformed target as UsageError; it becomes a 400 so that launch
        // refuses the client with its message.
        target = companion::parseHostPort(header.requiredField("target"));
    } catch (const companion::UsageError &error) {
        throw Refusal(400, error.what());
    }
    // The host travels as one word of the agent's OPEN line.
    if (!relay::isValidHost(target.host))
        throw Refusal(400, "invalid host in the target: a host name or IP address is expected");
    // A null result means no exit matched, refused as e.g. "no exit is sharing in DE/Berlin".
    const std::shared_ptr<ConnectedAgent> agent = state.route(token, country, city);
    if (!agent)
        throw Refusal(404, "no exit is sharing in " + country + (city.empty() ? "" : "/" + city));

    const std::string streamId = randomToken();
    auto pending = std::make_shared<PendingStream>(client->get_executor());
    pending->agentId = agent->id;
    pending->agentToken = agent->token;
    // The stream id is registered before OPEN is sent, so a data connection that arrives at once
    // still finds it.
    state.pending[streamId] = pending;
    agent->control->send(relay::formatOpenCommand({streamId, target.host, target.port}));
    // The wait ends in one of two ways: the timer expires after agentAnswer with no error, or
    // acceptAgentData cancels it, which gives operation_aborted; redirect_error keeps that from
    // throwing.
    pending->answered.expires_after(limits.agentAnswer);
    std::error_code waited;
    co_await pending->answered.async_wait(asio::redirect_error(asio::use_awaitable, waited));
    // Erased however the wait ended, so a data connection that comes later gets 404 "unknown
    // stream".
    state.pending.erase(streamId);
    if (!pending->data) {
        // No data and no wait error means the timer ran out (504); a cancelled wait without data
        // means the agent sent a failure result (502 with its text).
        if (!waited)
            throw Refusal(504, "the exit did not answer");
        throw Refusal(502, "the exit could not open the stream: " + pending->failure);
    }
    co_await asio::async_write(*client, asio::buffer(relay::formatStatusLine(200, "connected")), asio::use_awaitable);
    // Raised only once the stream is connected; the callback given to splice lowers it again, and
    // it holds a shared_ptr to the agent so the counter stays valid after removeAgent.
    ++agent->activeSessions;
    companion::splice(std::move(client), std::move(pending->data), relay::takeBuffered(buffer),
                      std::move(pending->dataBuffered), [agent] { --agent->activeSessions; });
}

// Pings the agent every interval until its control connection is closed.
asio::awaitable<void> sendPings(std::shared_ptr<ControlChannel> control, std::shared_ptr<asio::steady_timer> timer,
                                std::chrono::milliseconds interval)
{
    const std::string ping = std::string(relay::kPing) + "\n";
    for (;;) {
        timer->expires_after(interval);
        std::error_code error;
        co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, error));
        // The loop ends when serveAgentControl cancels the timer or the socket is closed; each
        // ping goes through send, so it is queued behind any OPEN lines.
        if (error || !control->stream().lowest_layer().is_open())
            co_return;
        control->send(ping);
    }
}

// Reads the agent's answers to the pings; returns why the agent is gone.
asio::awaitable<std::string> awaitAgentEnd(ControlChannel &control, asio::streambuf &buffer,
                                           std::chrono::milliseconds silence)
{
    try {
        for (;;) {
            // A fresh deadline per line: the agent must send each line within silence of the
            // previous one.
            const companion::StreamDeadline deadline(control.stream(), silence);
            std::string line;
            try {
                line = co_await relay::readLine(control.stream(), buffer);
            } catch (const std::exception &) {
                // Only a read ended by the deadline is reported as silence; any other read error
                // falls through to "disconnected".
                if (deadline.expired())
                    co_return "silent for " + std::to_string(silence.count()) + " ms";
                throw;
            }
            // Agents send nothing but answers to pings: any other line closes the connection.
            if (line != relay::kPong)
                co_return "sent something other than " + std::string(relay::kPong);
        }
    } catch (const std::exception &) {
    }
    co_return "disconnected";
}

asio::awaitable<void> serveAgentControl(std::unique_ptr<TlsStream> &stream, asio::streambuf &buffer,
                                        const relay::HeaderBlock &header, RelayState &state)
{
    const std::string token = header.requiredField("token");
    ConnectedAgent agent;
    agent.token = token;
    // Configured exits are looked up before device contributor tokens, so a token found in both is
    // taken as the network's own exit, with an empty ownerConsumerToken.
    if (const ExitEntry *exit = state.config().exitWithToken(token)) {
        agent.exitId = exit->id;
        agent.network = exit->network;
    } else if (const Device *device = state.deviceByContributorToken(token)) {
        // A device's contributor token is refused until its consent is recorded.
        if (!device->consentAccepted)
            throw Refusal(403, "community sharing consent is missing");
        agent.ownerConsumerToken = device->consumerToken;
        // Every device sees this id in the exit list, so it carries nothing of the token.
        agent.exitId = "device-" + randomToken().substr(0, 12);
        agent.network = state.config().ownNetwork;
    } else {
        throw Refusal(401, "unknown contributor token");
    }
    if (state.requireUpdate)
        throw Refusal(426, "this version of OrvexProxy must be updated");
    // An absent field reads as "0". At most six digits keeps stoul from overflowing before the
    // comparison with kMaxConnectionsLimit; "" or "12a" throw ProtocolError, which launch turns
    // into 400.
    const std::string limit = header.field("max-connections").value_or("0");
    if (limit.empty() || limit.size() > 6 || limit.find_first_not_of("0123456789") != std::string::npos
        || std::stoul(limit) > relay::kMaxConnectionsLimit)
        throw relay::ProtocolError("invalid max-connections");
    agent.maxConnections = static_cast<unsigned int>(std::stoul(limit));
    const std::chrono::milliseconds keepalive = relay::parseKeepalive(header.field("keepalive"));
    // From here the ControlChannel owns the stream and the holder in launch is empty, so a later
    // exception no longer sends a status line.
    auto control = std::make_shared<ControlChannel>(std::move(stream));
    agent.control = control;
    // No suspension lies between adding the agent and queuing the 200 line, so no OPEN can be
    // queued ahead of it.
    const std::shared_ptr<ConnectedAgent> registered = state.addAgent(std::move(agent));
    control->send(relay::formatStatusLine(200, "sharing"));
    // Where the agent's connection comes from is its public address: the agent never opens it.
    std::error_code noPeer;
    // The error_code overload keeps a socket whose peer is already gone from throwing; the address
    // line is then left out.
    const asio::ip::tcp::endpoint peer = control->stream().lowest_layer().remote_endpoint(noPeer);
    if (!noPeer)
        control->send(relay::formatAddressCommand(peer.address()));
    std::cerr << "relay: exit " << registered->exitId << " connected (" << registered->network.city << ")\n";
    // The timer is shared with the spawned sendPings so that cancelling it here ends that loop.
    auto pings = std::make_shared<asio::steady_timer>(control->stream().get_executor());
    asio::co_spawn(pings->get_executor(), sendPings(control, pings, keepalive), asio::detached);
    // Silence is allowed for kMissedKeepalives ping intervals; e.g. a 20000 ms keepalive and a
    // count of 3 give 60000 ms.
    const std::string reason = co_await awaitAgentEnd(*control, buffer, keepalive * relay::kMissedKeepalives);
    std::cerr << "relay: exit " << registered->exitId << " " << reason << "\n";
    control->close();
    pings->cancel();
    // Streams already spliced keep their own data connections after the agent is removed.
    state.removeAgent(registered->id);
}

void acceptAgentData(std::unique_ptr<TlsStream> &stream, asio::streambuf &buffer, const relay::HeaderBlock &header,
                     RelayState &state)
{
    // The id must name an entry routeClient put in pending; once routeClient has erased it, after
    // an answer or a timeout, the id is unknown.
    const auto found = state.pending.find(header.requiredField("stream"));
    if (found == state.pending.end())
        throw Refusal(404, "unknown stream");
    const std::shared_ptr<PendingStream> pending = found->second;
    // Only the agent the OPEN went to can answer it, whatever stream ids other agents see.
    if (!sameToken(header.requiredField("token"), pending->agentToken))
        throw Refusal(403, "the stream belongs to another exit");
    // One answer per stream: a second ok or failure for the same id is refused with 409 while the
    // entry still exists.
    if (pending->data || !pending->failure.empty())
        throw Refusal(409, "the stream was answered already");
    const std::string result = header.requiredField("result");
    if (result == "ok") {
        // The stream and any bytes read past its header move into the PendingStream, leaving the
        // holder in launch empty so nothing is refused here afterwards.
        pending->dataBuffered = relay::takeBuffered(buffer);
        pending->data = std::move(stream);
    } else {
        // The failure text is what follows the first space, e.g. "error connection refused" gives
        // "connection refused"; a result with no space is kept whole.
        pending->failure = result.substr(result.find(' ') == std::string::npos ? 0 : result.find(' ') + 1);
        companion::closeStream(*stream);
    }
    // Cancelling wakes routeClient, which then finds either data or failure set.
    pending->answered.cancel();
}

asio::awaitable<void> serveContributor(std::unique_ptr<TlsStream> &stream, RelayState &state, TunnelLimits limits)
{
    asio::streambuf buffer(relay::kMaxHeaderBytes);
    relay::HeaderBlock header;
    {
        companion::StreamDeadline deadline(*stream, limits.handshake);
        co_await stream->async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
        header = co_await relay::readHeaderBlock(*stream, buffer);
    }
    // Both kinds of agent connection share this endpoint and are told apart only by the greeting.
    if (header.greeting == relay::kAgentGreeting)
        co_await serveAgentControl(stream, buffer, header, state);
    else if (header.greeting == relay::kDataGreeting)
        acceptAgentData(stream, buffer, header, state);
    else
        throw Refusal(400, "unknown greeting");
}

// Each accepted socket is wrapped in a TLS stream over the shared context and passed on at once;
// the handshake happens later inside the handler.
template <class Serve>
asio::awaitable<void> acceptTls(asio::ip::tcp::acceptor &acceptor, asio::ssl::context &tls, Serve serve)
{
    co_await companion::acceptForever(acceptor, [&tls, serve](TcpSocket socket) {
        serve(std::make_unique<TlsStream>(std::move(socket), tls));
    });
}

// Runs one connection's handler. The handler moves the stream out of the
// holder only when it hands it on; every refusal or malformed input before
// that ends in a status line and a closed connection.
template <class Body>
void launch(std::unique_ptr<TlsStream> stream, Body body)
{
    auto executor = stream->get_executor();
    // The coroutine frame shares the holder, so the stream outlives this call; a handler hands the
    // stream on by moving it out, which leaves *holder null.
    auto holder = std::make_shared<std::unique_ptr<TlsStream>>(std::move(stream));
    asio::co_spawn(
        executor,
        [holder, body]() -> asio::awaitable<void> {
            // code stays 0 for any other exception, and the stream is then dropped with the
            // holder, without a status line.
            int code = 0;
            std::string reason;
            try {
                co_await body(*holder);
            } catch (const Refusal &refusal) {
                code = refusal.code;
                reason = refusal.what();
            } catch (const relay::ProtocolError &error) {
                code = 400;
                reason = error.what();
            } catch (const std::exception &) {
            }
            // Only a stream the handler did not hand on can be refused.
            if (code != 0 && *holder)
                co_await refuse(**holder, code, reason);
        },
        asio::detached);
}

} // namespace

// Each accepted client connection gets its own detached coroutine; state is captured by reference,
// so it must outlive the accept loop and every handler.
asio::awaitable<void> serveClientEndpoint(asio::ip::tcp::acceptor &acceptor, asio::ssl::context &tls,
                                          RelayState &state, TunnelLimits limits)
{
    co_await acceptTls(acceptor, tls, [&state, limits](std::unique_ptr<TlsStream> stream) {
        launch(std::move(stream), [&state, limits](std::unique_ptr<TlsStream> &owned) -> asio::awaitable<void> {
            co_await routeClient(owned, state, limits);
        });
    });
}

asio::awaitable<void> serveContributorEndpoint(asio::ip::tcp::acceptor &acceptor, asio::ssl::context &tls,
                                               RelayState &state, TunnelLimits limits)
{
    co_await acceptTls(acceptor, tls, [&state, limits](std::unique_ptr<TlsStream> stream) {
        launch(std::move(stream), [&state, limits](std::unique_ptr<TlsStream> &owned) -> asio::awaitable<void> {
            co_await serveContributor(owned, state, limits);
        });
    });
}

} // namespace orvex::devnet
