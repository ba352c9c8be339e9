#include "platform/data_protector.h"

#include "core/errors.h"

#include <windows.h>

#include <dpapi.h>

namespace orvex::platform {

namespace {

class DpapiDataProtector final : public DataProtector
{
public:
    QByteArray protect(const QByteArray &plain) override
    {
        DATA_BLOB input{static_cast<DWORD>(plain.size()),
                        reinterpret_cast<BYTE *>(const_cast<char *>(plain.constData()))};
        DATA_BLOB output{};
        if (!CryptProtectData(&input, nullptr, nullptr, nullptr, nullptr, 0, &output))
            throw PlainError(QStringLiteral("CryptProtectData failed (%1).").arg(GetLastError()));
        QByteArray sealed(reinterpret_cast<const char *>(output.pbData), static_cast<qsizetype>(output.cbData));
        LocalFree(output.pbData);
        return sealed;
    }

    std::optional<QByteArray> unprotect(const QByteArray &sealed) override
    {
        DATA_BLOB input{static_cast<DWORD>(sealed.size()),
                        reinterpret_cast<BYTE *>(const_cast<char *>(sealed.constData()))};
        DATA_BLOB output{};
        if (!CryptUnprotectData(&input, nullptr, nullptr, nullptr, nullptr, 0, &output))
            return std::nullopt;
        QByteArray plain(reinterpret_cast<const char *>(output.pbData), static_cast<qsizetype>(output.cbData));
        LocalFree(output.pbData);
        return plain;
    }
};

} // namespace

std::unique_ptr<DataProtector> createUserDataProtector(const QString &)
{
    return std::make_unique<DpapiDataProtector>();
}

} // namespace orvex::platform
