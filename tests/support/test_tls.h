#pragma once

#include <QByteArray>
#include <QList>
#include <QSslCertificate>
#include <QSslKey>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

namespace orvex::test {

struct ServerIdentity
{
    QSslCertificate certificate;
    QSslKey key;
    // Sent after the certificate in the handshake.
    QList<QSslCertificate> chain;
};

// A certificate authority generated for one test run (with the openssl
// command-line tool). It issues server certificates for 127.0.0.1/localhost.
class TestCertificateAuthority
{
public:
    explicit TestCertificateAuthority(const QString &name = QStringLiteral("OrvexProxy Test CA"));
    ~TestCertificateAuthority();

    QByteArray caPem() const { return m_caPem; }
    QString caFile() const;
    QSslCertificate caCertificate() const;
    // Valid for 127.0.0.1 and localhost, and for any further DNS names given.
    ServerIdentity issueServerIdentity(const QStringList &extraDnsNames = {});

private:
    std::unique_ptr<QTemporaryDir> m_dir;
    QByteArray m_caPem;
    int m_issued = 0;
};

} // namespace orvex::test
