#pragma once

#include "support/free_ports.h"
#include "support/test_tls.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <chrono>
#include <functional>
#include <memory>

// The real companions and the local relay network's services, run as child
// processes on 127.0.0.1 with ports the system chooses.
namespace orvex::test {

// A child program whose standard output and error output are collected.
class ChildProgram
{
public:
    ChildProgram(const QString &program, const QStringList &arguments, const QProcessEnvironment &environment);
    ~ChildProgram();   // asks it to end, then kills it

    qint64 pid() const { return m_process->processId(); }
    QString errorOutput();
    QString standardOutput();
    // Runs the event loop until the error output holds `text` `times` times.
    bool waitForErrorText(const QString &text, int times = 1, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    bool waitForOutputText(const QString &text, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    bool waitForExit(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    int exitCode() const { return m_process->exitCode(); }
    bool running() const { return m_process->state() != QProcess::NotRunning; }
    void terminate();   // SIGTERM and wait

private:
    std::unique_ptr<QProcess> m_process;
    QString m_errors;
    QString m_output;
};

struct ClientPorts
{
    quint16 socks = 0;
    quint16 http = 0;
};

// A local proxy (the real orvex-client) for `relay` ("host:port"), trusting `caFile`.
std::unique_ptr<ChildProgram> startLocalProxy(const QString &relay, const QString &caFile, const QString &token,
                                              const QString &country, const ClientPorts &ports,
                                              const QStringList &extraArguments = {});
// The same on ports that were free: ports picked free can be taken before the
// client binds them, so a bind failure picks new ones. The client returned has
// either reported that it listens or ended for another reason; `ports` are the
// ones it was given.
std::unique_ptr<ChildProgram> startLocalProxyOnFreePorts(const QString &relay, const QString &caFile,
                                                         const QString &token, const QString &country,
                                                         ClientPorts &ports, const QStringList &extraArguments = {},
                                                         const std::function<quint16()> &pickPort = freeLoopbackPort);

struct RelayPorts
{
    quint16 api = 0;
    quint16 client = 0;
    quint16 contributor = 0;
};

// Exits of the test network: Berlin and Tokyo reach loopback services (as the
// local network allows); Oslo is an agent left with the production rules.
struct TestExit
{
    const char *token;
    const char *address;
    const char *country;
};
inline constexpr TestExit kBerlinExit{"exit-berlin", "127.0.0.2", "DE"};
inline constexpr TestExit kTokyoExit{"exit-tokyo", "127.0.0.3", "JP"};
inline constexpr TestExit kOsloExit{"exit-oslo", "127.0.0.5", "NO"};
inline constexpr TestExit kOsakaExit{"exit-osaka", "127.0.0.6", "JP"};   // Tokyo's country, another city

// A device the relay knows from its state file, with sharing consent.
inline constexpr char kKnownConsumerToken[] = "consumer-known-5b1e";
inline constexpr char kKnownContributorToken[] = "contributor-known-c42d";

class LocalRelayNetwork
{
public:
    explicit LocalRelayNetwork(TestCertificateAuthority &ca);

    QString caFile() const;
    QString signingKeyFile() const;   // an Ed25519 private key made for this run
    QString relayStateFile() const;

    // The first start lets the system choose the ports; later starts reuse them.
    RelayPorts startRelay(const QStringList &extraArguments = {});
    void stopRelay();
    RelayPorts relayPorts() const { return m_ports; }
    quint16 startInfo(const QStringList &extraArguments = {});
    quint16 startEcho();

    std::unique_ptr<ChildProgram> startAgent(const QString &token, const QString &bindAddress, bool allowLocal,
                                             const QString &allowedPorts,
                                             QStringList extraArguments = {QStringLiteral("-accept-sharing")});
    // A client of this relay on the given ports, or on ports picked free (see startLocalProxyOnFreePorts).
    std::unique_ptr<ChildProgram> startClient(const QString &token, const QString &country, const ClientPorts &ports,
                                              const QStringList &extraArguments = {});
    std::unique_ptr<ChildProgram> startClientOnFreePorts(const QString &token, const QString &country,
                                                         ClientPorts &ports, const QStringList &extraArguments = {},
                                                         const std::function<quint16()> &pickPort = freeLoopbackPort);

    // The companions built here, or those of the folder ORVEXPROXY_TEST_COMPANION_DIR
    // names (scripts/check-windows: wrappers that run the Windows ones under Wine).
    static QString companion(const QString &name);

private:
    QString path(const QString &name) const { return m_dir.filePath(name); }
    void writeConfig();
    // Started and either ready or ended.
    std::unique_ptr<ChildProgram> launchService(const QStringList &arguments);
    std::unique_ptr<ChildProgram> startService(const QStringList &arguments);

    QTemporaryDir m_dir;
    RelayPorts m_ports;
    std::unique_ptr<ChildProgram> m_relay;
    std::unique_ptr<ChildProgram> m_info;
    std::unique_ptr<ChildProgram> m_echo;
};

} // namespace orvex::test
