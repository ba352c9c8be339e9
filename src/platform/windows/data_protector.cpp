/*
 * Seals and unseals the store's bytes with the current Windows user's DPAPI key through the win32
 * helpers. Rejected data maps to an empty result, which the file store treats as grounds for
 * deletion; any other unseal failure throws so the data is kept for a later try.
 */
#include "platform/data_protector.h"

#include "core/errors.h"
#include "platform/windows/win32/dpapi.h"

namespace orvex::platform {

namespace {

const unsigned char *bytesOf(const QByteArray &array)
{
    return reinterpret_cast<const unsigned char *>(array.constData());
}

// Windows error codes read as hexadecimal (0x8009000B), as they are documented.
QString hexCode(unsigned long code)
{
    // For example, code 5 becomes "0x00000005": hexadecimal, upper case, padded to eight digits.
    return QStringLiteral("0x") + QString::number(code, 16).toUpper().rightJustified(8, QLatin1Char('0'));
}

class DpapiDataProtector final : public DataProtector
{
public:
    QByteArray protect(const QByteArray &plain) override
    {
        // Any sealing failure throws, so the caller never writes unsealed data.
        const win32::SealResult result = win32::sealForCurrentUser(bytesOf(plain), static_cast<std::size_t>(plain.size()));
        if (!result.ok)
            throw PlainError(QStringLiteral("Windows could not protect your saved data for your account (error %1).")
                                 .arg(hexCode(result.errorCode)));
        // Copies the sealed bytes out of the result into a QByteArray.
        return QByteArray(reinterpret_cast<const char *>(result.sealed.data()), static_cast<qsizetype>(result.sealed.size()));
    }

    std::optional<QByteArray> unprotect(const QByteArray &sealed) override
    {
        const win32::UnsealResult result =
            win32::unsealForCurrentUser(bytesOf(sealed), static_cast<std::size_t>(sealed.size()));
        // The three outcomes map to data, none and, for Failed, an exception.
        switch (result.status) {
        case win32::UnsealStatus::Ok:
            return QByteArray(reinterpret_cast<const char *>(result.plain.data()), static_cast<qsizetype>(result.plain.size()));
        case win32::UnsealStatus::NotOurs:
            return std::nullopt;
        case win32::UnsealStatus::Failed:
            break;
        }
        // The data may be ours and readable later (the user's key not loaded yet, low memory): keep it.
        throw PlainError(QStringLiteral("Windows could not open your saved data right now; it is kept for a later try (error %1).")
                             .arg(hexCode(result.errorCode)));
    }
};

} // namespace

// The name argument is not used; every user shares the same DPAPI-backed protector.
std::unique_ptr<DataProtector> createUserDataProtector(const QString &)
{
    return std::make_unique<DpapiDataProtector>();
}

} // namespace orvex::platform
