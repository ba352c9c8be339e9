/*
 * Runs the programs of a local relay network as child processes for tests: a devnet relay, info
 * and echo services, contributor agents and local proxy clients, each wrapped in a ChildProgram
 * that keeps all output read so far. The LocalRelayNetwork constructor fills its folder with a
 * server identity, the CA, a relay state holding one known device, an update signing key and
 * devnet.json. startRelay learns the ports the relay bound from its ready output and rewrites
 * devnet.json with them. startAgent and startClient point their children at those ports in
 * m_ports, so they follow startRelay.
 */
#include "support/local_relay_network.h"

#include "support/run_task.h"

#include <QFile>
#include <QRegularExpression>

#include <stdexcept>

namespace orvex::test {

namespace {

void writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    // A short write counts as a failure too, so setup stops instead of launching services over a
    // truncated file.
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        throw std::runtime_error("cannot write " + path.toStdString());
}

QByteArray networkEntry(const char *token, const char *address, const char *country, const char *countryName,
                        const char *city, const char *connection)
{
    // The token serves as both id and token, and the isp is built from the city: "Berlin" gives
    // "Berlin Net". Values are inserted without escaping, so they are expected to hold no quotes
    // or backslashes.
    return QStringLiteral(R"({"id":"%1","token":"%1","address":"%2","isp":"%5 Net","country":"%3",)"
                          R"("country_name":"%4","city":"%5","connection":"%6"})")
        .arg(QString::fromLatin1(token), QString::fromLatin1(address), QString::fromLatin1(country),
             QString::fromLatin1(countryName), QString::fromLatin1(city), QString::fromLatin1(connection))
        .toUtf8();
}

} // namespace

ChildProgram::ChildProgram(const QString &program, const QStringList &arguments, const QProcessEnvironment &environment)
    : m_process(std::make_unique<QProcess>())
{
    m_process->setProcessEnvironment(environment);
    m_process->start(program, arguments);
    // This covers only the launch; a child that starts and then exits is noticed later through
    // running() or waitForExit.
    if (!m_process->waitForStarted(5000))
        throw std::runtime_error("cannot start " + program.toStdString());
}

ChildProgram::~ChildProgram()
{
    // Stopping the child here keeps a test that ends early, even by an exception, from leaving it
    // running.
    terminate();
}

void ChildProgram::terminate()
{
    // Nothing to do for a stopped child, so calling this again after the destructor's or an
    // earlier call is harmless.
    if (m_process->state() == QProcess::NotRunning)
        return;
    // Sends SIGTERM and allows three seconds, then kills and waits up to two more.
    m_process->terminate();
    if (!m_process->waitForFinished(3000)) {
        m_process->kill();
        m_process->waitForFinished(2000);
    }
}

QString ChildProgram::errorOutput()
{
    // readAllStandardError empties the process buffer, so each call appends what arrived since the
    // last one and returns everything so far; reading the process elsewhere would take text out of
    // this record.
    m_errors += QString::fromUtf8(m_process->readAllStandardError());
    return m_errors;
}

QString ChildProgram::standardOutput()
{
    m_output += QString::fromUtf8(m_process->readAllStandardOutput());
    return m_output;
}

bool ChildProgram::waitForErrorText(const QString &text, int times, std::chrono::milliseconds timeout)
{
    // Counts over all error output since the start: with times 2 it returns as soon as the text
    // appears a second time, earlier occurrences included.
    return waitUntil([&] { return errorOutput().count(text) >= times; }, timeout);
}

bool ChildProgram::waitForOutputText(const QString &text, std::chrono::milliseconds timeout)
{
    return waitUntil([&] { return standardOutput().contains(text); }, timeout);
}

bool ChildProgram::waitForExit(std::chrono::milliseconds timeout)
{
    const bool ended = waitUntil([&] { return m_process->state() == QProcess::NotRunning; }, timeout);
    // Collects whatever the child wrote before ending, so later errorOutput and standardOutput
    // calls show it even though the process is gone.
    errorOutput();
    standardOutput();
    return ended;
}

LocalRelayNetwork::LocalRelayNetwork(TestCertificateAuthority &ca)
{
    if (!m_dir.isValid())
        throw std::runtime_error("no temporary folder");
    // Writes the server certificate and key and the CA; the relay state seeds a device with the
    // known token pair and consent already accepted.
    const ServerIdentity identity = ca.issueServerIdentity();
    writeFile(path(QStringLiteral("server.pem")), identity.certificate.toPem());
    writeFile(path(QStringLiteral("server.key")), identity.key.toPem());
    writeFile(caFile(), ca.caPem());
    writeFile(relayStateFile(),
              QStringLiteral(R"({"devices":[{"consumer_token":"%1","contributor_token":"%2",)"
                             R"("device_name":"known","consent_accepted":true}]})")
                  .arg(QString::fromLatin1(kKnownConsumerToken), QString::fromLatin1(kKnownContributorToken))
                  .toUtf8());
    QProcess openssl;
    // Needs the openssl program on the PATH; a run over ten seconds or a nonzero exit throws.
    openssl.start(QStringLiteral("openssl"), {QStringLiteral("genpkey"), QStringLiteral("-algorithm"),
                                              QStringLiteral("ed25519"), QStringLiteral("-out"), signingKeyFile()});
    if (!openssl.waitForFinished(10000) || openssl.exitCode() != 0)
        throw std::runtime_error("cannot make a signing key");
    writeConfig();
}

QString LocalRelayNetwork::caFile() const
{
    return path(QStringLiteral("ca.pem"));
}

QString LocalRelayNetwork::signingKeyFile() const
{
    return path(QStringLiteral("update-signing.key"));
}

QString LocalRelayNetwork::relayStateFile() const
{
    return path(QStringLiteral("relay-state.json"));
}

QString LocalRelayNetwork::companion(const QString &name)
{
    const QString configured = qEnvironmentVariable("ORVEXPROXY_TEST_COMPANION_DIR");
    // An empty variable counts as unset and falls back to the folder fixed at build time.
    return (configured.isEmpty() ? QStringLiteral(ORVEX_COMPANION_BIN_DIR) : configured) + QLatin1Char('/') + name;
}

void LocalRelayNetwork::writeConfig()
{
    // The api, client and contributor ports come from m_ports, info and echo stay 0. A restarted
    // relay reads this file again, which is why startRelay rewrites it once the bound ports are
    // known.
    QByteArray config = QStringLiteral(R"({"relay_host":"localhost","ports":{"api":%1,"client":%2,"contributor":%3,)"
                                       R"("info":0,"echo":0},"consent_version":"2025-03","invite_required":true,)"
                                       R"("invite_codes":["INVITE-42"],"banned_device_names":["banned-pc"],"own_network":)")
                            .arg(m_ports.api)
                            .arg(m_ports.client)
                            .arg(m_ports.contributor)
                            .toUtf8();
    config += networkEntry("own", "127.0.0.1", "NL", "Netherlands", "Amsterdam", "residential");
    config += ",\"exits\":[";
    config += networkEntry(kBerlinExit.token, kBerlinExit.address, "DE", "Germany", "Berlin", "residential") + ",";
    config += networkEntry(kTokyoExit.token, kTokyoExit.address, "JP", "Japan", "Tokyo", "mobile") + ",";
    config += networkEntry("exit-sao-paulo", "127.0.0.4", "BR", "Brazil", "São Paulo", "hosting") + ",";
    config += networkEntry(kOsloExit.token, kOsloExit.address, "NO", "Norway", "Oslo", "residential") + ",";
    config += networkEntry(kOsakaExit.token, kOsakaExit.address, "JP", "Japan", "Osaka", "residential");
    config += "]}";
    writeFile(path(QStringLiteral("devnet.json")), config);
}

static bool isReady(ChildProgram &service)
{
    // The devnet services announce readiness by printing " ready " on standard output; the check
    // runs over all output collected so far.
    return service.standardOutput().contains(QLatin1String(" ready "));
}

std::unique_ptr<ChildProgram> LocalRelayNetwork::launchService(const QStringList &arguments)
{
    auto service = std::make_unique<ChildProgram>(QStringLiteral(ORVEX_DEVNET_PROGRAM),
                                                  arguments + QStringList{QStringLiteral("--config=") + path(QStringLiteral("devnet.json"))},
                                                  QProcessEnvironment::systemEnvironment());
    // Stops waiting at readiness or at exit and throws neither way: startService treats a
    // not-ready service as fatal, while startRelay may retry.
    waitUntil([&] { return isReady(*service) || !service->running(); });
    return service;
}

std::unique_ptr<ChildProgram> LocalRelayNetwork::startService(const QStringList &arguments)
{
    auto service = launchService(arguments);
    if (!isReady(*service))
        throw std::runtime_error("devnet service did not start: " + service->errorOutput().toStdString());
    return service;
}

static quint16 readyPort(const QString &output, const QString &name)
{
    // Takes the first "name=digits" in the output, so "api=40123" gives 40123; 0 when the name
    // does not appear.
    const QRegularExpressionMatch match = QRegularExpression(name + QStringLiteral("=(\\d+)")).match(output);
    return match.hasMatch() ? static_cast<quint16>(match.captured(1).toUInt()) : 0;
}

RelayPorts LocalRelayNetwork::startRelay(const QStringList &extraArguments)
{
    const QStringList arguments = QStringList{QStringLiteral("relay"), QStringLiteral("--cert=") + path(QStringLiteral("server.pem")),
                                              QStringLiteral("--key=") + path(QStringLiteral("server.key")),
                                              QStringLiteral("--state=") + relayStateFile()}
                                + extraArguments;
    // A restart binds the first start's ports, which came from the ephemeral
    // range: another program's outgoing connection may hold one for a while.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        // Assigning a new attempt destroys the previous ChildProgram, which stops that child.
        m_relay = launchService(arguments);
        if (isReady(*m_relay))
            break;
        // A retry happens only on a restart, seen as m_ports.api already nonzero, and only when
        // the relay reports "cannot bind"; any other failure, or still failing ten seconds after
        // the first attempt, throws with the relay's error output.
        const bool portTaken = m_ports.api != 0 && m_relay->errorOutput().contains(QLatin1String("cannot bind"));
        if (!portTaken || std::chrono::steady_clock::now() > deadline)
            throw std::runtime_error("devnet relay did not start: " + m_relay->errorOutput().toStdString());
        // A condition that never holds turns the wait into a 100 ms pause between attempts.
        waitUntil([] { return false; }, std::chrono::milliseconds(100));
    }
    const QString output = m_relay->standardOutput();
    // Writing the config afterwards makes the next start, and any service reading devnet.json, use
    // these same ports.
    m_ports = {readyPort(output, QStringLiteral("api")), readyPort(output, QStringLiteral("client")),
               readyPort(output, QStringLiteral("contributor"))};
    writeConfig();
    return m_ports;
}

void LocalRelayNetwork::stopRelay()
{
    // The destructor of ChildProgram stops the relay; m_ports stays, so a later startRelay binds
    // the same ports again.
    m_relay.reset();
}

quint16 LocalRelayNetwork::startInfo(const QStringList &extraArguments)
{
    m_info = startService(QStringList{QStringLiteral("info")} + extraArguments);
    // The info service reports its port as "port=" in its ready output; echo does the same.
    return readyPort(m_info->standardOutput(), QStringLiteral("port"));
}

quint16 LocalRelayNetwork::startEcho()
{
    m_echo = startService({QStringLiteral("echo"), QStringLiteral("--cert=") + path(QStringLiteral("server.pem")),
                           QStringLiteral("--key=") + path(QStringLiteral("server.key"))});
    return readyPort(m_echo->standardOutput(), QStringLiteral("port"));
}

std::unique_ptr<ChildProgram> LocalRelayNetwork::startAgent(const QString &token, const QString &bindAddress,
                                                            bool allowLocal, const QString &allowedPorts,
                                                            QStringList extraArguments)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("ORVEX_DEVICE_TOKEN"), token);
    environment.insert(QStringLiteral("ORVEX_AGENT_BIND_ADDRESS"), bindAddress);
    // Reconnects within a fraction of the tests' waits, however often the relay was away.
    environment.insert(QStringLiteral("ORVEX_AGENT_LONGEST_RETRY_MS"), QStringLiteral("200"));
    // The environment is a copy of the test runner's, so the variable is removed explicitly when
    // not allowed, in case the runner sets it.
    if (allowLocal)
        environment.insert(QStringLiteral("ORVEX_DEVNET_ALLOW_LOCAL_DESTINATIONS"), QStringLiteral("1"));
    else
        environment.remove(QStringLiteral("ORVEX_DEVNET_ALLOW_LOCAL_DESTINATIONS"));
    // By address: the desktop app takes agents naming the relay host for strays of its own.
    const QStringList arguments{QStringLiteral("-server=127.0.0.1:%1").arg(m_ports.contributor),
                                QStringLiteral("-ca=") + caFile(), QStringLiteral("-allowed-ports=") + allowedPorts,
                                QStringLiteral("-max-connections=0")};
    // Returned right after launch, without waiting for the agent to connect to the relay.
    return std::make_unique<ChildProgram>(companion(QStringLiteral("orvex-agent")), arguments + extraArguments,
                                          environment);
}

std::unique_ptr<ChildProgram> startLocalProxy(const QString &relay, const QString &caFile, const QString &token,
                                              const QString &country, const ClientPorts &ports,
                                              const QStringList &extraArguments)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // A null token removes any inherited ORVEX_DEVICE_TOKEN; an empty but non-null token is passed
    // on as an empty value.
    if (token.isNull())
        environment.remove(QStringLiteral("ORVEX_DEVICE_TOKEN"));
    else
        environment.insert(QStringLiteral("ORVEX_DEVICE_TOKEN"), token);
    const QStringList arguments{QStringLiteral("-relay=") + relay,
                                QStringLiteral("-listen=127.0.0.1:%1").arg(ports.socks),
                                QStringLiteral("-http-listen=127.0.0.1:%1").arg(ports.http),
                                QStringLiteral("-ca=") + caFile, QStringLiteral("-country=") + country};
    return std::make_unique<ChildProgram>(LocalRelayNetwork::companion(QStringLiteral("orvex-client")),
                                          arguments + extraArguments, environment);
}

std::unique_ptr<ChildProgram> startLocalProxyOnFreePorts(const QString &relay, const QString &caFile,
                                                         const QString &token, const QString &country,
                                                         ClientPorts &ports, const QStringList &extraArguments,
                                                         const std::function<quint16()> &pickPort)
{
    constexpr int kAttempts = 5;
    // Each attempt picks new ports for both listeners; the previous attempt's child, already
    // exited, is released as its pointer leaves scope.
    for (int attempt = 1;; ++attempt) {
        ports.socks = pickPort();
        ports.http = pickPort();
        auto client = startLocalProxy(relay, caFile, token, country, ports, extraArguments);
        // Waits until the client says "listening" on its error output or stops running.
        waitUntil([&] { return !client->running() || client->errorOutput().contains(QLatin1String("listening")); });
        // Counts as a port clash only when the client has ended and its error output mentions
        // "bind"; anything else, including a running client, is returned as it is, and the fifth
        // attempt is returned whatever happened.
        const bool portTaken = !client->running() && client->waitForExit()
                               && client->errorOutput().contains(QLatin1String("bind"));
        if (!portTaken || attempt == kAttempts)
            return client;
    }
}

std::unique_ptr<ChildProgram> LocalRelayNetwork::startClient(const QString &token, const QString &country,
                                                             const ClientPorts &ports,
                                                             const QStringList &extraArguments)
{
    // The client reaches the relay by name at its client port, unlike agents, which are given
    // 127.0.0.1.
    return startLocalProxy(QStringLiteral("localhost:%1").arg(m_ports.client), caFile(), token, country, ports,
                           extraArguments);
}

std::unique_ptr<ChildProgram> LocalRelayNetwork::startClientOnFreePorts(const QString &token, const QString &country,
                                                                        ClientPorts &ports,
                                                                        const QStringList &extraArguments,
                                                                        const std::function<quint16()> &pickPort)
{
    return startLocalProxyOnFreePorts(QStringLiteral("localhost:%1").arg(m_ports.client), caFile(), token, country,
                                      ports, extraArguments, pickPort);
}

} // namespace orvex::test
