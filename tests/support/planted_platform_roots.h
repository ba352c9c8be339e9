#pragma once

#include "support/test_tls.h"

#include <QByteArray>
#include <QTemporaryDir>

namespace orvex::test {

// Makes one CA the platform's only root for this process while it lives: the
// TLS backend reads the platform's roots through OpenSSL's default paths,
// which these variables name. The variables' earlier values come back at the end.
class PlantedPlatformRoots
{
public:
    explicit PlantedPlatformRoots(const TestCertificateAuthority &root)
        : m_previousFile(qgetenv("SSL_CERT_FILE"))
        , m_previousFolder(qgetenv("SSL_CERT_DIR"))
    {
        qputenv("SSL_CERT_FILE", root.caFile().toLocal8Bit());
        qputenv("SSL_CERT_DIR", m_emptyFolder.path().toLocal8Bit());
    }
    ~PlantedPlatformRoots()
    {
        restore("SSL_CERT_FILE", m_previousFile);
        restore("SSL_CERT_DIR", m_previousFolder);
    }
    PlantedPlatformRoots(const PlantedPlatformRoots &) = delete;
    PlantedPlatformRoots &operator=(const PlantedPlatformRoots &) = delete;

private:
    static void restore(const char *name, const QByteArray &previous)
    {
        if (previous.isNull())
            qunsetenv(name);
        else
            qputenv(name, previous);
    }

    QByteArray m_previousFile;
    QByteArray m_previousFolder;
    QTemporaryDir m_emptyFolder;
};

} // namespace orvex::test
