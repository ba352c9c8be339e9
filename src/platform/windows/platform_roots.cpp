#include "platform/platform_roots.h"

#include <QSslConfiguration>

namespace orvex::platform {

QList<QSslCertificate> platformRootCertificates()
{
    // The system's root store, as the TLS backend reads it.
    return QSslConfiguration::systemCaCertificates();
}

} // namespace orvex::platform
