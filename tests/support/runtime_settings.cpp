/*
 * Builds the ports, system proxy switch settings and tunnel runtime settings the tests give to the
 * product's services. The ports from freeLocalProxyPorts go into testRuntimeSettings, and the same
 * HTTP port is what testProxySettings points the switch at.
 */
#include "support/runtime_settings.h"

#include "support/free_ports.h"

namespace orvex::test {

using namespace std::chrono_literals;

LocalProxyPorts freeLocalProxyPorts()
{
    LocalProxyPorts ports;
    ports.socks = freeLoopbackPort();
    // Asks again while the answer equals the SOCKS port, so the two listeners never share a port.
    do
        ports.http = freeLoopbackPort();
    while (ports.http == ports.socks);
    return ports;
}

SystemProxySettings testProxySettings(const QString &localAppData, quint16 httpPort,
                                      std::shared_ptr<int> notifications)
{
    SystemProxySettings settings;
    settings.localAppDataFolder = localAppData;
    settings.proxyServer = QStringLiteral("127.0.0.1:%1").arg(httpPort);
    // The notifier only counts calls. A null pointer means nothing is counted, and the task
    // finishes at once.
    settings.notifySettingsChanged = [notifications]() -> QCoro::Task<> {
        if (notifications)
            ++*notifications;
        co_return;
    };
    return settings;
}

TunnelRuntimeDurations testRuntimeDurations()
{
    TunnelRuntimeDurations durations;
    durations.portReleaseWait = 1s;
    durations.clientReadyLimit = 8s;
    durations.terminateWait = 1s;
    durations.killWait = 2s;
    durations.contributorReadyLimit = 8s;
    durations.exitCheckConnectTimeout = 5s;
    durations.exitCheckHeadTimeout = 5s;
    return durations;
}

TunnelRuntimeSettings testRuntimeSettings(const QString &relayHost, const LocalProxyPorts &ports)
{
    TunnelRuntimeSettings settings;
    settings.relayHost = relayHost;
    settings.socksPort = ports.socks;
    settings.httpPort = ports.http;
    settings.durations = testRuntimeDurations();
    return settings;
}

} // namespace orvex::test
