#pragma once

#include <cstddef>
#include <vector>

namespace orvex::win32 {

// Bytes that hold a secret in the clear: zeroed before their memory is given
// back, so the secret does not linger in freed heap blocks.
class SecretBytes
{
public:
    SecretBytes() = default;
    SecretBytes(const unsigned char *data, std::size_t size);
    SecretBytes(SecretBytes &&other) noexcept = default;
    SecretBytes &operator=(SecretBytes &&other) noexcept;
    SecretBytes(const SecretBytes &) = delete;
    SecretBytes &operator=(const SecretBytes &) = delete;
    ~SecretBytes();

    const unsigned char *data() const { return m_bytes.data(); }
    std::size_t size() const { return m_bytes.size(); }

private:
    void wipe();

    std::vector<unsigned char> m_bytes;
};

// Zeroes memory in a way the compiler may not drop as a dead store.
void wipeMemory(void *data, std::size_t size);

} // namespace orvex::win32
