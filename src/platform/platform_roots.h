#pragma once

#include <QList>
#include <QSslCertificate>

namespace orvex::platform {

// The root certificates this system trusts, read out explicitly. (Letting the
// TLS backend load them on demand is not an option once extra roots are
// added: any change to the list turns that loading off for good.)
// Windows: the system's root store. Here: the OpenSSL locations, so
// SSL_CERT_FILE and SSL_CERT_DIR, when set, name them as for every other
// OpenSSL program; otherwise the system's certificate folders.
QList<QSslCertificate> platformRootCertificates();

} // namespace orvex::platform
