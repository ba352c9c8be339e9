/*
 * Builds an UpdateOffer from an installer file: the bytes are read whole, hashed with SHA-256, and
 * the 32-byte digest is signed with an Ed25519 key read from a PEM file. The signature is stored
 * as Base64 and the digest as hexadecimal. Any failing step throws std::runtime_error naming the
 * file or the step.
 */
#include "update_offer.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

namespace orvex::devnet {

namespace {

std::string readFile(const std::string &path)
{
    std::ifstream file(path, std::ios::binary);
    if (!file)
        throw std::runtime_error("cannot read " + path);
    std::ostringstream bytes;
    bytes << file.rdbuf();
    return bytes.str();
}

std::string hex(const unsigned char *bytes, std::size_t size)
{
    // Two lowercase digits per byte, high nibble first; e.g. 0xA5 gives "a5".
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (std::size_t i = 0; i < size; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
    }
    return text;
}

} // namespace

UpdateOffer UpdateOffer::sign(const std::string &installerFile, const std::string &version,
                              const std::string &signingKeyFile)
{
    UpdateOffer offer;
    offer.version = version;
    offer.installer = readFile(installerFile);
    offer.fileName = "OrvexProxy-Setup-" + version + ".exe";
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char *>(offer.installer.data()), offer.installer.size(), digest);
    offer.sha256Hex = hex(digest, sizeof digest);

    std::unique_ptr<FILE, int (*)(FILE *)> keyFile(std::fopen(signingKeyFile.c_str(), "r"), &std::fclose);
    if (!keyFile)
        throw std::runtime_error("cannot read " + signingKeyFile);
    std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY *)> key(PEM_read_PrivateKey(keyFile.get(), nullptr, nullptr, nullptr),
                                                         &EVP_PKEY_free);
    // A key that fails to load and a key of another type are refused alike.
    if (!key || EVP_PKEY_id(key.get()) != EVP_PKEY_ED25519)
        throw std::runtime_error(signingKeyFile + " is not an Ed25519 private key");
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX *)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    unsigned char signature[64];
    std::size_t signatureSize = sizeof signature;
    // Ed25519 needs the one-shot EVP_DigestSign with no digest type; the 32 digest bytes are
    // signed as the message, and the signature is always 64 bytes.
    if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1
        || EVP_DigestSign(context.get(), signature, &signatureSize, digest, sizeof digest) != 1)
        throw std::runtime_error("cannot sign the installer");
    // Base64 of 64 bytes is 88 characters plus the NUL that EVP_EncodeBlock writes, so 96 bytes
    // suffice; the returned length leaves out the NUL.
    unsigned char encoded[96];
    const int length = EVP_EncodeBlock(encoded, signature, static_cast<int>(signatureSize));
    offer.signatureBase64.assign(reinterpret_cast<const char *>(encoded), static_cast<std::size_t>(length));
    return offer;
}

} // namespace orvex::devnet
