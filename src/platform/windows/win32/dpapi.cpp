#include "platform/windows/win32/dpapi.h"

#include <windows.h>

#include <dpapi.h>

#include <limits>

namespace orvex::win32 {

namespace {

bool fitsInBlob(std::size_t size)
{
    return size <= std::numeric_limits<DWORD>::max();
}

DATA_BLOB blobOver(const unsigned char *data, std::size_t size)
{
    return DATA_BLOB{static_cast<DWORD>(size), const_cast<BYTE *>(data)};
}

} // namespace

SealResult sealForCurrentUser(const unsigned char *plain, std::size_t size)
{
    SealResult result;
    if (!fitsInBlob(size)) {
        result.errorCode = ERROR_INVALID_PARAMETER;
        return result;
    }
    DATA_BLOB input = blobOver(plain, size);
    DATA_BLOB output{};
    if (!CryptProtectData(&input, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &output)) {
        result.errorCode = GetLastError();
        return result;
    }
    result.sealed.assign(output.pbData, output.pbData + output.cbData);
    LocalFree(output.pbData);
    result.ok = true;
    return result;
}

UnsealResult unsealForCurrentUser(const unsigned char *sealed, std::size_t size)
{
    UnsealResult result;
    if (!fitsInBlob(size)) {
        result.errorCode = ERROR_INVALID_PARAMETER;
        return result;
    }
    DATA_BLOB input = blobOver(sealed, size);
    DATA_BLOB output{};
    if (!CryptUnprotectData(&input, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &output)) {
        result.errorCode = GetLastError();
        result.status = statusOfUnsealFailure(result.errorCode);
        return result;
    }
    result.plain = SecretBytes(output.pbData, output.cbData);
    wipeMemory(output.pbData, output.cbData);
    LocalFree(output.pbData);
    result.status = UnsealStatus::Ok;
    return result;
}

UnsealStatus statusOfUnsealFailure(unsigned long errorCode)
{
    return errorCode == ERROR_INVALID_DATA ? UnsealStatus::NotOurs : UnsealStatus::Failed;
}

} // namespace orvex::win32
