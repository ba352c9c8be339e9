#include "agent/sharing_agent.h"

#include "common/log.h"
#include "common/relay_protocol.h"
#include "common/splice.h"
#include "common/stream_deadline.h"

namespace orvex::companion {

namespace {

// A stream the agent does not open: the relay client is told the fixed
// text of `refusal`, the agent's log keeps `detail`.
struct DestinationRefused : std::runtime_error
{
    DestinationRefused(Refusal refusal, const std::string &detail) : std::runtime_error(detail), refusal(refusal) {}
    Refusal refusal;
};

// Holds one unit of a shared count until the last copy is dropped.
std::shared_ptr<void> take(const std::shared_ptr<unsigned int> &count)
{
    ++*count;
    return std::shared_ptr<void>(count.get(), [count](void *) { --*count; });
}

} // namespace

unsigned int SharingAgentSettings::streamLimit() const
{
    return maxConnections == 0 ? streamCeiling : std::min(maxConnections, streamCeiling);
}

SharingAgent::SharingAgent(asio::ssl::context &tls, SharingAgentSettings settings, DestinationPolicy &policy)
    : m_tls(tls), m_settings(std::move(settings)), m_policy(policy), m_retry(m_settings.firstRetry)
{
}

asio::awaitable<std::string> SharingAgent::run()
{
    auto executor = co_await asio::this_coro::executor;
    for (;;) {
        // "relay connection ended:" tells the app that sharing was lost; an attempt that never
        // reached the relay has nothing to end.
        std::string outcome = "relay connection ended: the relay closed the connection";
        try {
            co_await session();
        } catch (const ContributorRefused &refused) {
            co_return std::string(refused.what());
        } catch (const Unreachable &error) {
            outcome = std::string("relay unreachable: ") + error.what();
        } catch (const std::exception &error) {
            outcome = std::string("relay connection ended: ") + error.what();
        }
        logLine(outcome + "; retrying in " + std::to_string(m_retry.count()) + " ms");
        asio::steady_timer pause(executor, m_retry);
        co_await pause.async_wait(asio::use_awaitable);
        m_retry = std::min(m_retry * 2, m_settings.longestRetry);
    }
}

asio::awaitable<std::string> SharingAgent::readRelayLine(TlsStream &control, asio::streambuf &buffer)
{
    const auto silence = m_settings.keepalive * relay::kMissedKeepalives;
    const StreamDeadline deadline(control, silence);
    try {
        co_return co_await relay::readLine(control, buffer);
    } catch (const std::exception &) {
        if (!deadline.expired())
            throw;
    }
    // A half-open connection to a relay that is gone looks just like a quiet one.
    throw std::runtime_error("the relay sent nothing for " + std::to_string(silence.count()) + " ms");
}

asio::awaitable<void> SharingAgent::session()
{
    const auto silence = m_settings.keepalive * relay::kMissedKeepalives;
    auto control =
        co_await connectTls(m_tls, m_settings.server.host, m_settings.server.port, m_settings.bindAddress, silence);
    enableKeepalive(control->next_layer().next_layer());
    const relay::HeaderBlock hello{std::string(relay::kAgentGreeting),
                                   {{"token", m_settings.token},
                                    {"max-connections", std::to_string(m_settings.streamLimit())},
                                    {"keepalive", std::to_string(m_settings.keepalive.count())}}};
    co_await asio::async_write(*control, asio::buffer(relay::formatHeaderBlock(hello)), asio::use_awaitable);
    asio::streambuf buffer(relay::kMaxLineBytes + 1);
    const relay::StatusLine status = relay::parseStatusLine(co_await readRelayLine(*control, buffer));
    // A malformed hello (400) would be malformed again on every retry.
    if (status.code == 400 || status.code == 401 || status.code == 403)
        throw ContributorRefused("the relay refused this device: " + status.text);
    // An outdated agent stays outdated however often it retries.
    if (status.code == 426)
        throw ContributorRefused("the relay requires an update: " + status.text);
    if (status.code != 200)
        throw std::runtime_error("the relay answered " + std::to_string(status.code) + " " + status.text);
    logLine("contributor authenticated; sharing is active");
    m_retry = m_settings.firstRetry;

    auto executor = co_await asio::this_coro::executor;
    const std::string pong = std::string(relay::kPong) + "\n";
    for (;;) {
        const std::string line = co_await readRelayLine(*control, buffer);
        if (line == relay::kPing) {
            // One answer at a time, and a relay that stops reading is left like a silent one.
            const StreamDeadline deadline(*control, silence);
            co_await asio::async_write(*control, asio::buffer(pong), asio::use_awaitable);
            continue;
        }
        if (const std::optional<asio::ip::address> exitAddress = relay::parseAddressCommand(line)) {
            m_policy.addPublicAddress(*exitAddress);
            logLine("the relay sees this exit at " + exitAddress->to_string());
            continue;
        }
        relay::OpenCommand command;
        try {
            command = relay::parseOpenCommand(line);
        } catch (const relay::ProtocolError &error) {
            // One bad command costs that stream only (the relay times it out), not every stream of this exit.
            logLine(std::string("ignored a command from the relay: ") + error.what());
            continue;
        }
        asio::co_spawn(executor, openStream(command.streamId, command.host, command.port), asio::detached);
    }
}

asio::awaitable<std::unique_ptr<TcpSocket>> SharingAgent::connectDestination(std::string host, unsigned short port)
{
    if (const auto refusal = m_policy.refusePort(port))
        throw DestinationRefused(Refusal::PortNotAllowed, *refusal);
    // Before any lookup: a local name would be answered from inside the home network.
    if (const auto refusal = m_policy.refuseName(host))
        throw DestinationRefused(Refusal::DestinationNotAllowed, *refusal);
    auto executor = co_await asio::this_coro::executor;
    asio::ip::tcp::resolver resolver(executor);
    const StreamDeadline<asio::ip::tcp::resolver> lookupLimit(resolver, m_settings.connectLimit);
    const auto endpoints = co_await resolver.async_resolve(host, std::to_string(port), asio::use_awaitable);
    // Every address the name stands for is checked, so a name cannot smuggle a local address in;
    // the connection uses exactly the list judged here.
    for (const auto &entry : endpoints)
        if (const auto refusal = m_policy.refuseAddress(entry.endpoint().address()))
            throw DestinationRefused(Refusal::DestinationNotAllowed, *refusal);
    auto destination = std::make_unique<TcpSocket>(
        co_await connectFrom(endpoints, m_settings.bindAddress, m_settings.connectLimit));
    enableKeepalive(*destination);
    co_return destination;
}

asio::awaitable<void> SharingAgent::openStream(std::string streamId, std::string host, unsigned short port)
{
    const std::string where = formatHostPort(host, port);
    // Counted before the first wait, so OPENs arriving together cannot all pass the limit.
    if (*m_activeStreams >= m_settings.streamLimit()) {
        logLine("refused a stream to " + where + ": " + std::to_string(m_settings.streamLimit())
                + " streams are open already");
        co_await report(std::move(streamId), "refused " + std::string(refusalText(Refusal::ExitBusy)), nullptr, {});
        co_return;
    }
    std::shared_ptr<void> slot = take(m_activeStreams);
    std::unique_ptr<TcpSocket> destination;
    std::string result = "ok";
    try {
        destination = co_await connectDestination(host, port);
    } catch (const DestinationRefused &refused) {
        logLine("refused a stream to " + where + ": " + refused.what());
        result = "refused " + std::string(refusalText(refused.refusal));
    } catch (const std::exception &error) {
        logLine("could not open a stream to " + where + ": " + error.what());
        result = "failed " + std::string(refusalText(Refusal::DestinationUnreachable));
    }
    if (!destination)
        slot.reset();
    co_await report(std::move(streamId), std::move(result), std::move(destination), std::move(slot));
}

asio::awaitable<void> SharingAgent::report(std::string streamId, std::string result,
                                           std::unique_ptr<TcpSocket> destination, std::shared_ptr<void> slot)
{
    std::shared_ptr<void> reporting;
    if (!destination) {
        if (*m_reporting >= kReportCeiling) {
            logLine("dropped the answer to a stream: " + std::to_string(kReportCeiling) + " answers are pending");
            co_return;
        }
        reporting = take(m_reporting);
    }
    try {
        auto data = co_await connectTls(m_tls, m_settings.server.host, m_settings.server.port, m_settings.bindAddress,
                                        m_settings.connectLimit);
        enableKeepalive(data->next_layer().next_layer());
        const relay::HeaderBlock header{std::string(relay::kDataGreeting),
                                        {{"token", m_settings.token}, {"stream", streamId}, {"result", result}}};
        {
            const StreamDeadline deadline(*data, m_settings.connectLimit);
            co_await asio::async_write(*data, asio::buffer(relay::formatHeaderBlock(header)), asio::use_awaitable);
        }
        if (!destination)
            co_return;
        // The slot is given back when the pair ends.
        splice(std::move(data), std::move(destination), std::string(), std::string(), [slot] {},
               m_settings.idleLimit);
    } catch (const std::exception &) {
        // The relay went away; the control connection reports that.
    }
}

} // namespace orvex::companion
