// SHA-256 for the image digest of the record, through libcrypto (which
// uses the processor's SHA extensions where it has them: a 1 GiB image
// is digested in well under a second beside the burn instead of taking a
// core for four).
#pragma once

#include <cstddef>
#include <string>

namespace vorlane::record {

class Sha256 {
  public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void Update(const void* data, size_t size);
    // 64 lower-case hex digits; the object is spent afterwards.
    std::string HexDigest();

  private:
    void* m_context; // EVP_MD_CTX
};

} // namespace vorlane::record
