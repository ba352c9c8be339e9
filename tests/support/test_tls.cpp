/*
 * Builds a throwaway certificate authority in a temporary folder by running the openssl
 * command-line tool, then signs server certificates with it. The constructor makes the self-signed
 * authority, and each issueServerIdentity call writes an extension file, makes a key and a signing
 * request, signs that with the authority and loads the result into a ServerIdentity. Every file
 * lives in the QTemporaryDir held by m_dir and is gone with the authority. A counter gives each
 * issued identity a file stem of its own. An openssl failure or an unreadable file ends in
 * std::runtime_error.
 */
#include "support/test_tls.h"

#include <QFile>
#include <QProcess>

#include <stdexcept>

namespace orvex::test {

namespace {

// Runs in `folder`, so the bare file names in `arguments` are read and written there.
void runOpenssl(const QString &folder, const QStringList &arguments)
{
    QProcess openssl;
    openssl.setWorkingDirectory(folder);
    openssl.start(QStringLiteral("openssl"), arguments);
    // Throws on each of these: the tool still running after 30 seconds, a crash, or a nonzero exit
    // code. The message carries whatever openssl wrote to standard error.
    if (!openssl.waitForFinished(30000) || openssl.exitStatus() != QProcess::NormalExit || openssl.exitCode() != 0)
        throw std::runtime_error("openssl failed: " + openssl.readAllStandardError().toStdString());
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw std::runtime_error("cannot read " + path.toStdString());
    return file.readAll();
}

} // namespace

TestCertificateAuthority::TestCertificateAuthority(const QString &name)
    : m_dir(std::make_unique<QTemporaryDir>())
{
    // A self-signed, unencrypted P-256 key and certificate valid for two days; CA:TRUE and
    // keyCertSign let it sign the server certificates below.
    runOpenssl(m_dir->path(),
               {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=" + name, "-addext",
                "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
    m_caPem = readFile(m_dir->filePath("ca.pem"));
}

TestCertificateAuthority::~TestCertificateAuthority() = default;

QString TestCertificateAuthority::caFile() const
{
    return m_dir->filePath("ca.pem");
}

QSslCertificate TestCertificateAuthority::caCertificate() const
{
    return QSslCertificate(m_caPem, QSsl::Pem);
}

ServerIdentity TestCertificateAuthority::issueServerIdentity(const QStringList &extraDnsNames)
{
    // Pre-increment, so the first stem is "server1" and the next "server2"; files of earlier
    // identities are never overwritten.
    const QString stem = QStringLiteral("server%1").arg(++m_issued);
    QFile extensions(m_dir->filePath(stem + ".ext"));
    extensions.open(QIODevice::WriteOnly);
    QByteArray names = "IP:127.0.0.1,DNS:localhost";
    for (const QString &name : extraDnsNames)
        names += ",DNS:" + name.toUtf8();
    extensions.write("subjectAltName=" + names + "\nextendedKeyUsage=serverAuth\n");
    extensions.close();
    runOpenssl(m_dir->path(), {"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                               "-keyout", stem + ".key", "-out", stem + ".csr", "-subj", "/CN=127.0.0.1"});
    // -CAcreateserial makes the serial file beside ca.pem on the first signing and reuses it
    // afterwards.
    runOpenssl(m_dir->path(), {"x509", "-req", "-in", stem + ".csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                               "-CAcreateserial", "-out", stem + ".pem", "-days", "2", "-extfile", stem + ".ext"});
    ServerIdentity identity;
    identity.certificate = QSslCertificate(readFile(m_dir->filePath(stem + ".pem")), QSsl::Pem);
    identity.key = QSslKey(readFile(m_dir->filePath(stem + ".key")), QSsl::Ec, QSsl::Pem);
    // A null certificate or key means the PEM just written could not be parsed.
    if (identity.certificate.isNull() || identity.key.isNull())
        throw std::runtime_error("could not load the generated server identity");
    return identity;
}

} // namespace orvex::test
