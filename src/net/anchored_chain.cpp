/*
 * Verifies a peer's certificate chain against a caller-supplied set of anchors with OpenSSL, apart
 * from any trust decision Qt or the system makes. Qt certificates are converted through DER into
 * OpenSSL objects held by unique_ptr deleters, so every early return frees what was built. The
 * anchors go into an otherwise empty store, the rest of the sent chain becomes the untrusted
 * intermediates, and X509_verify_cert gives the verdict.
 */
#include "net/anchored_chain.h"

#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <memory>

namespace orvex {

namespace {

struct FreeCertificate
{
    void operator()(X509 *certificate) const { X509_free(certificate); }
};
struct FreeStore
{
    void operator()(X509_STORE *store) const { X509_STORE_free(store); }
};
struct FreeContext
{
    void operator()(X509_STORE_CTX *context) const { X509_STORE_CTX_free(context); }
};
struct FreeStack
{
    // Frees each certificate still in the stack and then the stack itself, so the stack owns
    // whatever was pushed into it.
    void operator()(STACK_OF(X509) *stack) const { sk_X509_pop_free(stack, X509_free); }
};
using Certificate = std::unique_ptr<X509, FreeCertificate>;

// Yields a null pointer when d2i_X509 cannot parse the DER bytes; every caller treats null as a
// failed check.
Certificate fromQt(const QSslCertificate &certificate)
{
    const QByteArray der = certificate.toDer();
    const auto *bytes = reinterpret_cast<const unsigned char *>(der.constData());
    return Certificate(d2i_X509(nullptr, &bytes, der.size()));
}

} // namespace

bool chainLeadsToAnchors(const QList<QSslCertificate> &sentChain, const QList<QSslCertificate> &anchors)
{
    if (sentChain.isEmpty() || anchors.isEmpty())
        return false;
    // No default paths are loaded: the anchors are the store's only content.
    const std::unique_ptr<X509_STORE, FreeStore> store(X509_STORE_new());
    const std::unique_ptr<STACK_OF(X509), FreeStack> untrusted(sk_X509_new_null());
    const std::unique_ptr<X509_STORE_CTX, FreeContext> context(X509_STORE_CTX_new());
    const Certificate leaf = fromQt(sentChain.first());
    if (!store || !untrusted || !context || !leaf)
        return false;
    for (const QSslCertificate &anchor : anchors) {
        const Certificate converted = fromQt(anchor);
        // X509_STORE_add_cert takes its own reference, so the converted copy can be freed when the
        // loop iteration ends.
        if (!converted || X509_STORE_add_cert(store.get(), converted.get()) != 1)
            return false;
    }
    // The rest of what the peer sent may only link the leaf to an anchor.
    for (qsizetype i = 1; i < sentChain.size(); ++i) {
        Certificate intermediate = fromQt(sentChain.at(i));
        if (!intermediate || sk_X509_push(untrusted.get(), intermediate.get()) <= 0)
            return false;
        // The push succeeded, so the stack now owns the certificate; releasing it stops a double
        // free. On a failed push the unique_ptr still frees it.
        intermediate.release();
    }
    if (X509_STORE_CTX_init(context.get(), store.get(), leaf.get(), untrusted.get()) != 1)
        return false;
    // PARTIAL_CHAIN lets any anchor in the store end the chain even when it is not self-signed.
    X509_STORE_CTX_set_flags(context.get(), X509_V_FLAG_PARTIAL_CHAIN);
    // The leaf must also be fit for use as a TLS server certificate, not just correctly signed.
    X509_STORE_CTX_set_purpose(context.get(), X509_PURPOSE_SSL_SERVER);
    return X509_verify_cert(context.get()) == 1;
}

} // namespace orvex
