/*
 * Keeps secret bytes in a vector that wipe zeroes both before a move assignment replaces it and in
 * the destructor. wipeMemory skips null or empty ranges before calling SecureZeroMemory.
 */
#include "platform/windows/win32/secret_bytes.h"

#include <windows.h>

namespace orvex::win32 {

SecretBytes::SecretBytes(const unsigned char *data, std::size_t size)
    : m_bytes(data, data + size)
{
}

SecretBytes &SecretBytes::operator=(SecretBytes &&other) noexcept
{
    if (this != &other) {
        wipe();
        m_bytes = std::move(other.m_bytes);
    }
    return *this;
}

SecretBytes::~SecretBytes()
{
    wipe();
}

void SecretBytes::wipe()
{
    wipeMemory(m_bytes.data(), m_bytes.size());
}

void wipeMemory(void *data, std::size_t size)
{
    if (data != nullptr && size > 0)
        SecureZeroMemory(data, size);
}

} // namespace orvex::win32
