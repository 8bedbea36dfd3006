// A plain model of what a sparse image puts on a card, written apart from
// the card tool's expander and checked against simg2img: the sectors that
// RAW and FILL chunks write, keyed by card sector. An input that simg2img
// refuses (or that this system refuses: block sizes that are no multiple of
// 512, other header sizes) has no expansion.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <vector>

namespace vorlane::test {

using SectorMap = std::map<uint64_t, std::vector<uint8_t>>;

inline std::optional<SectorMap> ReferenceExpand(const uint8_t* data, size_t size,
                                                uint64_t firstSector, uint64_t cardSectors,
                                                uint64_t* expandedBytes = nullptr) {
    auto u16 = [&](size_t at) { return uint32_t(data[at]) | uint32_t(data[at + 1]) << 8; };
    auto u32 = [&](size_t at) { return u16(at) | u16(at + 2) << 16; };
    if (size < 28 || u32(0) != 0xED26FF3Au || u16(4) != 1 || u16(8) != 28 || u16(10) != 12)
        return std::nullopt;
    const uint64_t blockSize = u32(12), totalBlocks = u32(16), chunks = u32(20);
    if (blockSize == 0 || blockSize % 512 != 0) return std::nullopt;
    SectorMap out;
    size_t at = 28;
    uint64_t block = 0;
    for (uint64_t c = 0; c < chunks; ++c) {
        if (size - at < 12) return std::nullopt;
        const uint32_t type = u16(at), count = u32(at + 4), total = u32(at + 8);
        at += 12;
        const uint64_t bytes = uint64_t(count) * blockSize;
        const uint64_t sector = firstSector + block * blockSize / 512;
        if (type == 0xCAC1) {
            if (total != bytes + 12 || size - at < bytes) return std::nullopt;
            if (sector + bytes / 512 > cardSectors) return std::nullopt;
            for (uint64_t s = 0; s < bytes / 512; ++s)
                out[sector + s].assign(data + at + s * 512, data + at + s * 512 + 512);
            at += size_t(bytes);
        } else if (type == 0xCAC2) {
            if (total != 16 || size - at < 4) return std::nullopt;
            if (sector + bytes / 512 > cardSectors) return std::nullopt;
            std::vector<uint8_t> pattern(512);
            for (size_t i = 0; i < 512; i += 4)
                std::memcpy(&pattern[i], data + at, 4);
            for (uint64_t s = 0; s < bytes / 512; ++s)
                out[sector + s] = pattern;
            at += 4;
        } else if (type == 0xCAC3) {
            if (total != 12) return std::nullopt; // skipped: the card keeps its bytes
        } else if (type == 0xCAC4) {
            if (total != 16 || size - at < 4) return std::nullopt;
            at += 4;
            continue; // no blocks
        } else {
            return std::nullopt;
        }
        block += count;
    }
    if (block != totalBlocks) return std::nullopt;
    if (expandedBytes) *expandedBytes = totalBlocks * blockSize;
    return out;
}

} // namespace vorlane::test
