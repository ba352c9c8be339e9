#include "platform/windows/win32/dpapi.h"

#include <windows.h>

#include <dpapi.h>

#include <limits>

namespace orvex::win32 {

namespace {

bool fitsInBlob(std::size_t size)
{
    // Parenthesised: windows.h may define max as a macro.
    return size <= (std::numeric_limits<DWORD>::max)();
}

DATA_BLOB blobOver(const unsigned char *data, std::size_t size)
{
    return DATA_BLOB{static_cast<DWORD>(size), const_cast<BYTE *>(data)};
}

// Gives an output blob back to the system, wiped first when it held plain
// bytes, also when copying out of it throws.
class OutputBlob
{
public:
    explicit OutputBlob(bool holdsPlainBytes) : m_holdsPlainBytes(holdsPlainBytes) {}
    OutputBlob(const OutputBlob &) = delete;
    OutputBlob &operator=(const OutputBlob &) = delete;
    ~OutputBlob()
    {
        if (!m_blob.pbData)
            return;
        if (m_holdsPlainBytes)
            wipeMemory(m_blob.pbData, m_blob.cbData);
        LocalFree(m_blob.pbData);
    }

    DATA_BLOB *get() { return &m_blob; }
    const unsigned char *data() const { return m_blob.pbData; }
    std::size_t size() const { return m_blob.cbData; }

private:
    DATA_BLOB m_blob{};
    bool m_holdsPlainBytes;
};

} // namespace

SealResult sealForCurrentUser(const unsigned char *plain, std::size_t size)
{
    SealResult result;
    if (!fitsInBlob(size)) {
        result.errorCode = ERROR_INVALID_PARAMETER;
        return result;
    }
    DATA_BLOB input = blobOver(plain, size);
    OutputBlob output(false);
    if (!CryptProtectData(&input, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, output.get())) {
        result.errorCode = GetLastError();
        return result;
    }
    result.sealed.assign(output.data(), output.data() + output.size());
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
    OutputBlob output(true);
    if (!CryptUnprotectData(&input, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, output.get())) {
        result.errorCode = GetLastError();
        result.status = statusOfUnsealFailure(result.errorCode);
        return result;
    }
    result.plain = SecretBytes(output.data(), output.size());
    result.status = UnsealStatus::Ok;
    return result;
}

UnsealStatus statusOfUnsealFailure(unsigned long errorCode)
{
    // Altered or never sealed bytes give invalid data; bytes sealed by another
    // user or on another machine give a key that is not valid here.
    switch (errorCode) {
    case ERROR_INVALID_DATA:
    case static_cast<unsigned long>(NTE_BAD_KEY_STATE):
        return UnsealStatus::NotOurs;
    default:
        return UnsealStatus::Failed;
    }
}

} // namespace orvex::win32
