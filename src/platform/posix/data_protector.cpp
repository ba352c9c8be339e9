/*
 * Seals bytes with libsodium's secretbox under a per-user key kept in a file. A sealed blob is a
 * fixed marker, then a random nonce, then the ciphertext with its authentication tag. The key file
 * is read again on every call. Only protect creates the key when it is missing or damaged;
 * unprotect treats a missing key as data it cannot open.
 */
#include "platform/data_protector.h"

#include "core/errors.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <sodium.h>

namespace orvex::platform {

namespace {

// Marks blobs in this format, so foreign bytes are turned away before any key is read.
constexpr char kMagic[] = "OPXS1";
// Leaves out the string literal's terminating NUL.
constexpr qsizetype kMagicLength = sizeof(kMagic) - 1;

class SodiumDataProtector final : public DataProtector
{
public:
    explicit SodiumDataProtector(QString keyFile)
        : m_keyFile(std::move(keyFile))
    {
        // sodium_init must run before any other libsodium call; a negative result means it failed,
        // so no protector is built.
        if (sodium_init() < 0)
            throw PlainError(QStringLiteral("libsodium could not be initialised."));
    }

    QByteArray protect(const QByteArray &plain) override
    {
        const QByteArray key = loadOrCreateKey();
        // A fresh random nonce for each message, because secretbox must never reuse a nonce under
        // the same key.
        QByteArray nonce(crypto_secretbox_NONCEBYTES, Qt::Uninitialized);
        randombytes_buf(nonce.data(), static_cast<size_t>(nonce.size()));
        // The ciphertext is the tag plus the plain bytes. Example: 10 plain bytes give 5 + 24 + 16
        // + 10 = 55 sealed bytes.
        QByteArray cipher(plain.size() + crypto_secretbox_MACBYTES, Qt::Uninitialized);
        crypto_secretbox_easy(reinterpret_cast<unsigned char *>(cipher.data()),
                              reinterpret_cast<const unsigned char *>(plain.constData()),
                              static_cast<unsigned long long>(plain.size()),
                              reinterpret_cast<const unsigned char *>(nonce.constData()),
                              reinterpret_cast<const unsigned char *>(key.constData()));
        return QByteArray(kMagic, kMagicLength) + nonce + cipher;
    }

    std::optional<QByteArray> unprotect(const QByteArray &sealed) override
    {
        const qsizetype headerLength = kMagicLength + crypto_secretbox_NONCEBYTES;
        // Anything too short to hold marker, nonce and tag, or without the marker, was not sealed
        // here.
        if (sealed.size() < headerLength + static_cast<qsizetype>(crypto_secretbox_MACBYTES)
            || !sealed.startsWith(QByteArray(kMagic, kMagicLength)))
            return std::nullopt;
        const std::optional<QByteArray> key = loadKey();
        if (!key)
            return std::nullopt;
        const QByteArray nonce = sealed.mid(kMagicLength, crypto_secretbox_NONCEBYTES);
        const QByteArray cipher = sealed.mid(headerLength);
        // The length check above keeps this size from going negative.
        QByteArray plain(cipher.size() - crypto_secretbox_MACBYTES, Qt::Uninitialized);
        // Open fails when the tag does not match, meaning the bytes were altered or sealed under
        // another key.
        if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char *>(plain.data()),
                                       reinterpret_cast<const unsigned char *>(cipher.constData()),
                                       static_cast<unsigned long long>(cipher.size()),
                                       reinterpret_cast<const unsigned char *>(nonce.constData()),
                                       reinterpret_cast<const unsigned char *>(key->constData()))
            != 0)
            return std::nullopt;
        return plain;
    }

private:
    // None when the key is missing or damaged: nothing sealed under it can be
    // opened. A key that exists but cannot be read is a failure, not a reason
    // to give up the data sealed under it.
    std::optional<QByteArray> loadKey() const
    {
        QFile file(m_keyFile);
        if (!file.exists())
            return std::nullopt;
        if (!file.open(QIODevice::ReadOnly))
            throw PlainError(QStringLiteral("The protected store key %1 could not be read: %2")
                                 .arg(m_keyFile, file.errorString()));
        QByteArray key = file.readAll();
        if (file.error() != QFileDevice::NoError)
            throw PlainError(QStringLiteral("The protected store key %1 could not be read: %2")
                                 .arg(m_keyFile, file.errorString()));
        // A wrong size means a damaged key file, which is handled like a missing one.
        if (key.size() != crypto_secretbox_KEYBYTES)
            return std::nullopt;
        return key;
    }

    QByteArray loadOrCreateKey() const
    {
        if (std::optional<QByteArray> key = loadKey())
            return *key;
        // Missing or damaged: a new key loses nothing that could still be
        // opened, whereas keeping a damaged one would fail every write for good.
        QDir().mkpath(QFileInfo(m_keyFile).absolutePath());
        QByteArray key(crypto_secretbox_KEYBYTES, Qt::Uninitialized);
        // The new key is written before it is returned, so the next call can load it again.
        crypto_secretbox_keygen(reinterpret_cast<unsigned char *>(key.data()));
        QSaveFile file(m_keyFile);
        // QSaveFile writes to a temporary file and only replaces the key on commit; owner-only
        // permissions are set before any key bytes are written.
        if (!file.open(QIODevice::WriteOnly)
            || !file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner) || file.write(key) != key.size()
            || !file.commit())
            throw PlainError(QStringLiteral("The protected store key %1 could not be written.").arg(m_keyFile));
        return key;
    }

    QString m_keyFile;
};

} // namespace

std::unique_ptr<DataProtector> createUserDataProtector(const QString &keyFile)
{
    return std::make_unique<SodiumDataProtector>(keyFile);
}

} // namespace orvex::platform
