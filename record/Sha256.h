// SHA-256 (FIPS 180-4) for the image digest of the record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vorlane::record {

class Sha256 {
  public:
    Sha256();
    void Update(const void* data, size_t size);
    // 64 lower-case hex digits; the object is spent afterwards.
    std::string HexDigest();

  private:
    void Block(const uint8_t* p);
    uint32_t m_h[8];
    uint8_t m_buffer[64];
    size_t m_used = 0;
    uint64_t m_bytes = 0;
};

} // namespace vorlane::record
