#pragma once

#include <QHostAddress>
#include <QHostInfo>
#include <QString>

namespace orvex::test {

// A name of this machine, other than localhost, that resolves to 127.0.0.1;
// empty when there is none. Qt never applies a proxy to localhost or to
// loopback literals, so only such a name shows whether a client honours the
// proxy settings.
inline QString loopbackHostName()
{
    const QString name = QHostInfo::localHostName();
    if (name.isEmpty() || name.startsWith(QStringLiteral("localhost")))
        return {};
    const QHostInfo info = QHostInfo::fromName(name);
    for (const QHostAddress &address : info.addresses()) {
        if (address == QHostAddress(QHostAddress::LocalHost))
            return name;
    }
    return {};
}

} // namespace orvex::test
