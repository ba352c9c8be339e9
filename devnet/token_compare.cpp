/*
 * Compares a sent token with a kept one, checking emptiness and length first and only then the
 * bytes with CRYPTO_memcmp.
 */
#include "token_compare.h"

#include <openssl/crypto.h>

namespace orvex::devnet {

bool sameToken(const std::string &sent, const std::string &kept)
{
    return !kept.empty() && sent.size() == kept.size() && CRYPTO_memcmp(sent.data(), kept.data(), kept.size()) == 0;
}

} // namespace orvex::devnet
