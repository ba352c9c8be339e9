#pragma once

#include <QHostAddress>
#include <QHostInfo>
#include <QString>

#include <optional>

namespace orvex::test {

// A name of this machine other than localhost that resolves to a loopback
// address (127.0.0.1 here, 127.0.1.1 on Debian, ::1 elsewhere), with that
// address; none when the name resolves to no loopback address. Qt never
// applies a proxy to localhost or to loopback literals, so only such a name
// shows whether a client honours the proxy settings.
struct LoopbackName
{
    QString name;
    QHostAddress address;
};

inline std::optional<LoopbackName> loopbackHostName()
{
    const QString name = QHostInfo::localHostName();
    if (name.isEmpty() || name.startsWith(QStringLiteral("localhost")))
        return std::nullopt;
    const QHostInfo info = QHostInfo::fromName(name);
    for (const QHostAddress &address : info.addresses()) {
        if (address.isLoopback())
            return LoopbackName{name, address};
    }
    return std::nullopt;
}

// Whether the host name resolves as tests/run_with_host_name arranged it
// (ORVEXPROXY_TEST_HOST_NAME_ADDRESS): there a name that does not resolve to
// that address fails the test instead of skipping it. True where nothing was
// arranged.
inline bool hostNameAsArranged(const std::optional<LoopbackName> &host)
{
    const QString arranged = qEnvironmentVariable("ORVEXPROXY_TEST_HOST_NAME_ADDRESS");
    return arranged.isEmpty() || (host && host->address == QHostAddress(arranged));
}

} // namespace orvex::test
