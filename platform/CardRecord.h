// The card layer's side of the read-back record: DriveMap.cpp feeds every
// write, write error and flush error of a card here (CardRecord.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

namespace vorlane::platform {

// A write of `length` bytes at byte `offset` has reached the card through
// `fd` (used to read the rest of a partly written sector).
// `digested` (optional): the digests of the first `digestedSectors` whole
// sectors, computed by the writer beforehand (`offset` a sector boundary).
void RecordCardWrite(char letter, int fd, uint64_t offset, const void* data, size_t length,
                     const uint32_t* digested = nullptr, size_t digestedSectors = 0);
// A write or a flush of the card failed with `error` (errno).
void RecordCardWriteError(char letter, uint64_t offset, int error);
void RecordCardFlushError(char letter, int error);

// CRC-32C (Castagnoli), with the SSE4.2 instruction where the processor has it.
uint32_t Crc32c(const void* data, size_t length);
// Crc32c of each of `sectors` 512-byte sectors, into out[0..sectors).
void SectorDigests(const void* data, size_t sectors, uint32_t* out);

} // namespace vorlane::platform
