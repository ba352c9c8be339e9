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
    // None when the bytes were not sealed for this user or were altered;
    // fails when the user's key exists but cannot be read.
    virtual std::optional<QByteArray> unprotect(const QByteArray &sealed) = 0;
};

// The current user's protector: CryptProtectData on Windows (keyFile unused);
// here libsodium's secretbox under a random key kept in keyFile (mode 0600),
// created on first use.
std::unique_ptr<DataProtector> createUserDataProtector(const QString &keyFile);

} // namespace orvex::platform
