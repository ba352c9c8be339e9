#pragma once

#include "services/system_proxy.h"
#include "services/tunnel_runtime.h"

#include <QString>

#include <memory>

// The tunnel runtime and its proxy switch as the tests run them.
namespace orvex::test {

// Two ports on 127.0.0.1 for the local proxy, picked free: never the product's
// fixed 1080/1081, which another program of this machine may hold.
struct LocalProxyPorts
{
    quint16 socks = 0;
    quint16 http = 0;
};
LocalProxyPorts freeLocalProxyPorts();

// The switch with its backup under `localAppData`, pointing at the local
// proxy's HTTP listener on `httpPort`; telling running programs is counted in
// `notifications` when given.
SystemProxySettings testProxySettings(const QString &localAppData, quint16 httpPort,
                                      std::shared_ptr<int> notifications = nullptr);

// Limits short enough that a failing case ends soon, long enough for a loaded machine.
TunnelRuntimeDurations testRuntimeDurations();

// A runtime for `relayHost` whose local proxy listens on `ports`.
TunnelRuntimeSettings testRuntimeSettings(const QString &relayHost, const LocalProxyPorts &ports);

} // namespace orvex::test
