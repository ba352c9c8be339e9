/*
 * Gathers the root certificates to trust. Without SSL_CERT_FILE or SSL_CERT_DIR it returns the
 * system's own set. With either one set, it returns only the PEM certificates read from that file
 * and from each listed folder.
 */
#include "platform/platform_roots.h"

#include <QDir>
#include <QSslConfiguration>

namespace orvex::platform {

QList<QSslCertificate> platformRootCertificates()
{
    const QString file = qEnvironmentVariable("SSL_CERT_FILE");
    const QString folder = qEnvironmentVariable("SSL_CERT_DIR");
    if (file.isEmpty() && folder.isEmpty())
        return QSslConfiguration::systemCaCertificates();
    QList<QSslCertificate> roots;
    if (!file.isEmpty())
        roots += QSslCertificate::fromPath(file, QSsl::Pem);
    // OpenSSL allows a list of folders, separated as in PATH.
    for (const QString &entry : folder.split(QDir::listSeparator(), Qt::SkipEmptyParts))
        roots += QSslCertificate::fromPath(entry + QStringLiteral("/*"), QSsl::Pem, QSslCertificate::PatternSyntax::Wildcard);
    // With either variable set, the system set is left out, so a path that cannot be read yields
    // fewer roots, or none.
    return roots;
}

} // namespace orvex::platform
