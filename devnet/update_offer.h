#pragma once

#include <string>

namespace orvex::devnet {

// A signed installer the relay offers: Ed25519 over the raw SHA-256 digest of
// its bytes, with the development signing key made at start.
struct UpdateOffer
{
    std::string version;
    std::string installer;        // the file's bytes
    std::string fileName;
    std::string sha256Hex;
    std::string signatureBase64;

    static UpdateOffer sign(const std::string &installerFile, const std::string &version,
                            const std::string &signingKeyFile);   // std::runtime_error with the reason
};

} // namespace orvex::devnet
