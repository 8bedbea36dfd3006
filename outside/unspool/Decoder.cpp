/*
 * Turns opaque handle pointers into checked access to a loaded Container. OpenImage opens and
 * fstat-checks the file, loads it through ReadFully, refuses images with oversized items, and
 * registers an ImageHandle. OpenItem registers an ItemHandle that shares the same OpenFile.
 * ReadItem streams an item in 1 MiB pieces while keeping a running CRC. g_lock guards only the two
 * registries; each ItemHandle's own mutex guards its position, CRC and failure flag.
 */
#include "Decoder.h"

#include "Container.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace vorlane::image::decoder {
namespace {

// The destructor closes the descriptor, so every early return in OpenImage closes the file as
// `file` goes out of scope.
struct OpenFile {
    int fd = -1;
    Container container;
    ~OpenFile() {
        if (fd >= 0) close(fd);
    }
};

struct ImageHandle {
    std::shared_ptr<OpenFile> file;
};

struct ItemHandle {
    std::shared_ptr<OpenFile> file;
    const Item* item = nullptr;
    const void* image = nullptr; // the image handle it was opened through (compared, never used)
    std::mutex lock;             // one handle's reads run one at a time
    // position counts the bytes already delivered, and crc covers exactly those bytes. failed is
    // sticky: once it is set, every later read returns 0.
    uint64_t position = 0;
    uint32_t crc = 0;
    bool failed = false;
};

// Held only while the maps are searched or changed, never during file I/O.
std::mutex g_lock;
std::unordered_map<const void*, std::shared_ptr<ImageHandle>> g_images;
std::unordered_map<const void*, std::shared_ptr<ItemHandle>> g_items;

// Returns a shared_ptr copy, so the handle survives a concurrent CloseImage while the caller uses
// it.
std::shared_ptr<ImageHandle> FindImage(const void* image) {
    std::lock_guard<std::mutex> guard(g_lock);
    auto it = g_images.find(image);
    return it == g_images.end() ? nullptr : it->second;
}

// The item, when it is open and was opened through `image`.
std::shared_ptr<ItemHandle> FindItem(const void* image, const void* item) {
    std::lock_guard<std::mutex> guard(g_lock);
    auto it = g_items.find(item);
    if (it == g_items.end() || it->second->image != image) return nullptr;
    return it->second;
}

} // namespace

// Each failure returns null. The OpenFile destructor then closes any descriptor already opened.
void* OpenImage(const char* path, uint32_t version, uint64_t maxItemSize) {
    if (!path || !*path) return nullptr;
    auto file = std::make_shared<OpenFile>();
    file->fd = open(path, O_RDONLY | O_CLOEXEC);
    if (file->fd < 0) return nullptr;
    struct stat st;
    // Only regular files are accepted, since the size for Load comes from st_size.
    if (fstat(file->fd, &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
    const int fd = file->fd;
    std::string error;
    if (!file->container.Load(
            [fd](uint64_t offset, void* buffer, size_t length) {
                return vorlane::image::ReadFully(fd, offset, buffer, length);
            },
            static_cast<uint64_t>(st.st_size), version, &error))
        return nullptr;
    // One oversized item refuses the whole image: with maxItemSize INT32_MAX, an item of
    // 2147483648 bytes makes OpenImage return null.
    for (const Item& item : file->container.Items())
        if (item.size > maxItemSize) return nullptr;
    auto handle = std::make_shared<ImageHandle>();
    handle->file = std::move(file);
    std::lock_guard<std::mutex> guard(g_lock);
    // The key is the raw pointer that is handed out, so lookup never dereferences an unknown
    // pointer.
    g_images.emplace(handle.get(), handle);
    return handle.get();
}

void* OpenItem(void* image, const char* mainType, const char* subType) {
    auto owner = FindImage(image);
    if (!owner) return nullptr;
    // `item` points into the container owned by the OpenFile, so it stays valid as long as this
    // handle holds `file`.
    const Item* item = owner->file->container.Find(mainType, subType);
    if (!item) return nullptr;
    auto handle = std::make_shared<ItemHandle>();
    handle->file = owner->file;
    handle->item = item;
    handle->image = image;
    std::lock_guard<std::mutex> guard(g_lock);
    g_items.emplace(handle.get(), handle);
    return handle.get();
}

uint64_t GetItemSize(void* image, void* item) {
    auto handle = FindItem(image, item);
    // 0 is also the size of a genuinely empty item, so a caller cannot tell that case apart from a
    // bad handle.
    return handle ? handle->item->size : 0;
}

uint64_t ReadItem(void* image, void* item, void* buffer, uint64_t length) {
    auto handle = FindItem(image, item);
    if (!handle || (!buffer && length)) return 0;
    std::lock_guard<std::mutex> guard(handle->lock);
    const Item& record = *handle->item;
    if (handle->failed || handle->position >= record.size) return 0;
    // The count is capped at the bytes left: with size 10, position 8 and length 100, it is 2.
    const uint64_t count = std::min<uint64_t>(length, record.size - handle->position);
    if (count == 0) return 0;
    // Where size_t is narrower than 64 bits, a count that does not fit marks the handle failed
    // rather than being truncated.
    if (count > SIZE_MAX) {
        handle->failed = true;
        return 0;
    }
    // Read and checked in pieces, so that the checksum reads each piece
    // while it is still in the processor's cache (a large read would be
    // fetched from memory twice).
    constexpr uint64_t kPiece = 1u << 20;
    auto* out = static_cast<uint8_t*>(buffer);
    for (uint64_t done = 0; done < count;) {
        const size_t piece = static_cast<size_t>(std::min(kPiece, count - done));
        if (!vorlane::image::ReadFully(handle->file->fd, record.offset + handle->position + done,
                                       out + done, piece)) {
            handle->failed = true;
            return 0;
        }
        handle->crc = Crc32(handle->crc, out + done, piece);
        done += piece;
    }
    handle->position += count;
    // The CRC is checked only when the last byte is delivered. On a mismatch the buffer is already
    // filled and position has already moved to the end, yet 0 is returned, and later calls return
    // 0 too.
    if (handle->position == record.size && handle->crc != record.crc) {
        handle->failed = true;
        return 0;
    }
    return count;
}

// Codes are checked in order: an unknown item gives 2 before ownership is compared for 3.
int CloseItem(void* image, void* item) {
    std::lock_guard<std::mutex> guard(g_lock);
    auto it = g_items.find(item);
    if (it == g_items.end()) return 2;
    if (it->second->image != image) return 3;
    g_items.erase(it); // a read still running holds its own reference
    return 0;
}

// Reads through the image's own descriptor, so open item handles and their positions are
// untouched; the first failing item in table order decides the result.
int VerifyImage(void* image, char* reason, uint32_t reasonSize) {
    auto report = [&](int code, const Item& item, const char* what) {
        if (reason && reasonSize)
            std::snprintf(reason, reasonSize, "image item %s/%s (%llu bytes at offset %llu) %s",
                          item.mainType.c_str(), item.subType.c_str(),
                          static_cast<unsigned long long>(item.size),
                          static_cast<unsigned long long>(item.offset), what);
        return code;
    };
    // The reason is emptied first, so a successful check leaves an empty string.
    if (reason && reasonSize) reason[0] = '\0';
    auto owner = FindImage(image);
    if (!owner) return 1;
    constexpr size_t kBlock = 1u << 20;
    // One 1 MiB buffer is reused for every item.
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[kBlock]);
    const OpenFile& file = *owner->file;
    for (const Item& item : file.container.Items()) {
        uint32_t crc = 0;
        for (uint64_t done = 0; done < item.size;) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(kBlock, item.size - done));
            if (!vorlane::image::ReadFully(file.fd, item.offset + done, buffer.get(), n))
                return report(4, item, "cannot be read");
            crc = Crc32(crc, buffer.get(), n);
            done += n;
        }
        if (crc != item.crc) return report(5, item, "is damaged: its data does not match its CRC");
    }
    return 0;
}

// Items opened earlier keep the file open through their shared OpenFile, and FindItem compares
// only the pointer value of the image handle.
int CloseImage(void* image) {
    std::lock_guard<std::mutex> guard(g_lock);
    return g_images.erase(image) ? 0 : 1;
}

} // namespace vorlane::image::decoder
