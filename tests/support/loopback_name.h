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

} // namespace orvex::test
