/*
 * Checks a whole image container through a read-at callback before anything from it is used. Load
 * checks the header (magic, CRC over its first 60 bytes, version, sizes and alignment), then the
 * item table and its CRC, then the bounds, alignment and overlaps of each item record. Members are
 * filled in only after the last check passes. Load first resets the object, so a failed load
 * leaves an empty container. LoadMemory supplies a reader over a byte buffer, ReadFully supplies
 * file reads for the decoder, and Find looks items up by name.
 */
#include "Container.h"

#include <cerrno>

#include <unistd.h>

#include "CrcFold.h"
#include "ImageFormat.h"

#include <algorithm>
#include <cstring>

namespace vorlane::image {

// The folding CRC: the per-read item check and the whole-image check run
// over every byte of the image, so they must keep up with the card.
uint32_t Crc32(uint32_t crc, const void* data, size_t length) {
    // The crc argument is the running value, so a caller can continue a CRC over more bytes by
    // passing the previous result, as ReadItem does piece by piece.
    return vorlane::crc::Update(crc, data, length);
}

namespace {

// Returns false so that callers can write `return Fail(...)`; a null error pointer just drops the
// message.
bool Fail(std::string* error, const std::string& why) {
    if (error) *error = why;
    return false;
}

// A name field: 1..field bytes of 0x21..0x7E followed only by NUL padding.
bool ReadName(const uint8_t* field, size_t width, std::string* name) {
    size_t length = 0;
    while (length < width && field[length] != 0)
        ++length;
    for (size_t i = length; i < width; ++i)
        if (field[i] != 0) return false;
    if (!IsValidName(reinterpret_cast<const char*>(field), length, width)) return false;
    name->assign(reinterpret_cast<const char*>(field), length);
    return true;
}

// The lengths must match first; then only ASCII A-Z are folded, so "Boot" equals "bOOT" but bytes
// above 0x7F compare exactly.
bool EqualNoCase(const std::string& stored, const char* asked, size_t askedLength) {
    if (stored.size() != askedLength) return false;
    for (size_t i = 0; i < askedLength; ++i) {
        unsigned char a = static_cast<unsigned char>(stored[i]);
        unsigned char b = static_cast<unsigned char>(asked[i]);
        if (a >= 'A' && a <= 'Z') a = static_cast<unsigned char>(a - 'A' + 'a');
        if (b >= 'A' && b <= 'Z') b = static_cast<unsigned char>(b - 'A' + 'a');
        if (a != b) return false;
    }
    return true;
}

} // namespace

bool Container::Load(const ReadAtFn& read, uint64_t fileSize, uint32_t version,
                     std::string* error) {
    *this = Container();
    // The check comes before any read, so a file shorter than the header is refused without
    // calling the reader.
    if (fileSize < kHeaderSize) return Fail(error, "file too short for an image header");
    uint8_t header[kHeaderSize];
    if (!read(0, header, sizeof header)) return Fail(error, "cannot read the image header");
    if (std::memcmp(header, kMagic, sizeof kMagic) != 0)
        return Fail(error, "not an image (bad magic)");
    // The header CRC covers bytes 0..59 and is stored at byte 60.
    if (Crc32(0, header, 60) != LoadLE32(header + 60)) return Fail(error, "header CRC mismatch");
    const uint32_t fileVersion = LoadLE32(header + 8);
    if (fileVersion != 1 && fileVersion != 2)
        return Fail(error, "unknown image version " + std::to_string(fileVersion));
    // A version of 0 accepts either 1 or 2; any other value must match the file exactly.
    if (version != 0 && fileVersion != version)
        return Fail(error, "image version " + std::to_string(fileVersion) + " (expected " +
                               std::to_string(version) + ")");
    if (LoadLE32(header + 12) != kHeaderSize) return Fail(error, "bad header size");
    const uint32_t count = LoadLE32(header + 16);
    if (count > kMaxItems) return Fail(error, "item count " + std::to_string(count) + " too large");
    const uint32_t recordSize = LoadLE32(header + 20);
    if (recordSize != (fileVersion == 1 ? kRecordSizeV1 : kRecordSizeV2))
        return Fail(error, "bad item record size");
    const uint64_t tableOffset = LoadLE64(header + 24);
    const uint64_t storedSize = LoadLE64(header + 32);
    const uint32_t tableCrc = LoadLE32(header + 40);
    const uint32_t alignment = LoadLE32(header + 44);
    // The stored size must equal the real size, so a truncated or extended file is refused.
    if (storedSize != fileSize)
        return Fail(error, "stored file size " + std::to_string(storedSize) +
                               " differs from the real size " + std::to_string(fileSize));
    if (fileVersion == 1 && fileSize >= kVersion1Limit)
        return Fail(error, "version 1 image of 4 GiB or more");
    // A power of two has exactly one bit set, so a & (a - 1) is 0: 4096 & 4095 == 0, while 4097 &
    // 4096 != 0.
    if (alignment < kMinAlignment || (alignment & (alignment - 1)) != 0)
        return Fail(error, "bad data alignment " + std::to_string(alignment));

    // count <= 4096 and recordSize <= 80: the table size cannot overflow.
    const uint64_t tableSize = uint64_t(count) * recordSize;
    // tableOffset > fileSize is tested first, so fileSize - tableOffset cannot wrap below zero.
    if (tableOffset < kHeaderSize || tableOffset > fileSize || tableSize > fileSize - tableOffset)
        return Fail(error, "item table outside the file");
    std::vector<uint8_t> table(static_cast<size_t>(tableSize));
    // An empty table skips the read, but its CRC is still compared with the stored one.
    if (tableSize && !read(tableOffset, table.data(), table.size()))
        return Fail(error, "cannot read the item table");
    if (Crc32(0, table.data(), table.size()) != tableCrc)
        return Fail(error, "item table CRC mismatch");

    std::vector<Item> items(count);
    for (uint32_t i = 0; i < count; ++i) {
        // Record layout: the main name is at 0 and the sub name at 8; version 1 has 32-bit offset,
        // size and CRC at 24, 28 and 32, and version 2 has 64-bit offset and size at 24 and 32,
        // with the CRC at 40.
        const uint8_t* r = table.data() + size_t(i) * recordSize;
        Item& item = items[i];
        const std::string which = "item " + std::to_string(i);
        if (!ReadName(r, kMainLength, &item.mainType) ||
            !ReadName(r + 8, kSubLength, &item.subType))
            return Fail(error, which + ": invalid name");
        if (fileVersion == 1) {
            item.offset = LoadLE32(r + 24);
            item.size = LoadLE32(r + 28);
            item.crc = LoadLE32(r + 32);
        } else {
            item.offset = LoadLE64(r + 24);
            item.size = LoadLE64(r + 32);
            item.crc = LoadLE32(r + 40);
        }
        const std::string name = which + " (" + item.mainType + "/" + item.subType + ")";
        // This has the same wrap-free form as the table check: offset ≤ fileSize, then size ≤ the
        // room left.
        if (item.offset > fileSize || item.size > fileSize - item.offset)
            return Fail(error, name + " lies outside the file");
        if (item.offset % alignment != 0) return Fail(error, name + ": offset not aligned");
        // Empty items still need an in-file, aligned offset, but they skip the header, table and
        // overlap checks.
        if (item.size == 0) continue;
        if (item.offset < kHeaderSize) return Fail(error, name + " overlaps the header");
        // This is a half-open interval test: the ranges [a, a+n) and [b, b+m) share bytes exactly
        // when a < b+m and b < a+n.
        if (tableSize && item.offset < tableOffset + tableSize &&
            tableOffset < item.offset + item.size)
            return Fail(error, name + " overlaps the item table");
    }
    // Items may not share bytes: sort the non-empty ones by offset and compare neighbours.
    std::vector<const Item*> order;
    // Sorted by start, any overlap shows between neighbours: if item i reaches past a later start,
    // it also reaches past the next start. For example, 4096+5000 = 9096 > 8192.
    for (const Item& item : items)
        if (item.size) order.push_back(&item);
    std::sort(order.begin(), order.end(),
              [](const Item* a, const Item* b) { return a->offset < b->offset; });
    for (size_t i = 1; i < order.size(); ++i)
        if (order[i - 1]->offset + order[i - 1]->size > order[i]->offset)
            return Fail(error, "items " + order[i - 1]->mainType + "/" + order[i - 1]->subType +
                                   " and " + order[i]->mainType + "/" + order[i]->subType +
                                   " overlap");

    // Members are written only here, after every check, so the object never holds a half-validated
    // image.
    m_version = fileVersion;
    m_alignment = alignment;
    m_tableOffset = tableOffset;
    m_fileSize = fileSize;
    m_items = std::move(items);
    return true;
}

// The reader copies out of `data` and Load uses it only during the call, so the buffer must stay
// valid only until LoadMemory returns.
bool Container::LoadMemory(const void* data, size_t size, uint32_t version, std::string* error) {
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    return Load(
        [bytes, size](uint64_t offset, void* buffer, size_t length) {
            // offset > size is tested first, so size - offset cannot wrap.
            if (offset > size || length > size - offset) return false;
            std::memcpy(buffer, bytes + offset, length);
            return true;
        },
        size, version, error);
}

// Returns the first case-insensitive match. The pointer points into m_items, so it stays valid
// until the container is loaded again or destroyed.
const Item* Container::Find(const char* mainType, const char* subType) const {
    if (!mainType || !subType) return nullptr;
    // strnlen stops one byte past the field width, so a longer name is detected without scanning
    // the whole string.
    const size_t mainLength = strnlen(mainType, kMainLength + 1);
    const size_t subLength = strnlen(subType, kSubLength + 1);
    if (mainLength > kMainLength || subLength > kSubLength) return nullptr;
    for (const Item& item : m_items)
        if (EqualNoCase(item.mainType, mainType, mainLength) &&
            EqualNoCase(item.subType, subType, subLength))
            return &item;
    return nullptr;
}

// Loops over short reads until `length` bytes arrive. EINTR is retried; end of file (0) or any
// other error returns false.
bool ReadFully(int fd, uint64_t offset, void* buffer, size_t length) {
    auto* out = static_cast<uint8_t*>(buffer);
    while (length > 0) {
        ssize_t n = pread(fd, out, length, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        out += n;
        offset += static_cast<uint64_t>(n);
        length -= static_cast<size_t>(n);
    }
    return true;
}

} // namespace vorlane::image
