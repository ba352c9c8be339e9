#pragma once

#include <QByteArray>
#include <QString>

#include <memory>
#include <optional>

namespace orvex::platform {

// Seals bytes so that only the current user can open them again.
class DataProtector
{
public:
    virtual ~DataProtector() = default;
    virtual QByteArray protect(const QByteArray &plain) = 0;
    // None only when the bytes were not sealed for this user or were altered;
    // any other failure (the user's key cannot be read now, low memory) fails,
    // since the data may still be ours.
    virtual std::optional<QByteArray> unprotect(const QByteArray &sealed) = 0;
};

// The current user's protector: CryptProtectData on Windows (keyFile unused);
// here libsodium's secretbox under a random key kept in keyFile (mode 0600),
// created on first use.
std::unique_ptr<DataProtector> createUserDataProtector(const QString &keyFile);

} // namespace orvex::platform
