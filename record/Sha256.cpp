/*
 * Computes a SHA-256 digest in steps through an OpenSSL EVP digest context that the constructor
 * creates and initialises and the destructor frees. Update may be called any number of times;
 * HexDigest then finalises the context once.
 */
#include "Sha256.h"

#include <openssl/evp.h>

#include <cstdio>
#include <new>

namespace vorlane::record {

Sha256::Sha256() : m_context(EVP_MD_CTX_new()) {
    if (!m_context ||
        EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(m_context), EVP_sha256(), nullptr) != 1)
        throw std::bad_alloc();
}

Sha256::~Sha256() {
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(m_context));
}

void Sha256::Update(const void* data, size_t size) {
    if (size) EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(m_context), data, size);
}

std::string Sha256::HexDigest() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(m_context), digest, &length);
    std::string hex;
    char pair[3];
    for (unsigned i = 0; i < length; ++i) {
        // Each digest byte becomes two lower-case hex digits; the third slot of pair holds the
        // terminator, so 32 bytes give 64 characters.
        std::snprintf(pair, sizeof pair, "%02x", digest[i]);
        hex += pair;
    }
    return hex;
}

} // namespace vorlane::record
