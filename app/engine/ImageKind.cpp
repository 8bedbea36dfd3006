/*
 * Turns a file that was refused as an image into a reason a person can act on.
 * DescribeRejectedImage reads at most the first 512 bytes of the file. A file that starts with the
 * container signature is blamed on a full work directory when less than kWorkRoom is free there,
 * and otherwise on damage. Any other file is named by ForeignFileKind, which matches the head
 * against signatures of compressed files, archives and disk images.
 */
#include "ImageKind.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vorlane::engine {
namespace {

// False when fewer than `size` bytes were read, so no signature is matched against bytes the file
// did not have.
bool startsWith(const unsigned char* head, size_t length, const char* magic, size_t size) {
    return length >= size && std::memcmp(head, magic, size) == 0;
}

// Room the extracted items (script, tables, card tool) need at least.
constexpr unsigned long long kWorkRoom = 4ull << 20;

} // namespace

std::string ForeignFileKind(const unsigned char* head, size_t length) {
    struct Magic {
        const char* bytes;
        size_t size;
        const char* kind;
    };
    static const Magic magics[] = {
        {"\x1f\x8b", 2, "a gzip file; unpack it first"},
        {"\xfd\x37\x7a\x58\x5a\x00", 6, "an xz file; unpack it first"},
        {"BZh", 3, "a bzip2 file; unpack it first"},
        {"\x28\xb5\x2f\xfd", 4, "a zstd file; unpack it first"},
        {"PK\x03\x04", 4, "a zip archive; unpack it first"},
        {"7z\xbc\xaf\x27\x1c", 6, "a 7-Zip archive; unpack it first"},
        {"Rar!\x1a\x07", 6, "a RAR archive; unpack it first"},
        {"\x3a\xff\x26\xed", 4, "an Android sparse image of one partition, not a whole firmware"},
    };
    for (const Magic& m : magics)
        if (startsWith(head, length, m.bytes, m.size)) return m.kind;
    // The tar mark sits at offset 257 and is 5 bytes long, so 262 bytes are needed.
    if (length >= 262 && std::memcmp(head + 257, "ustar", 5) == 0)
        return "a tar archive; unpack it first";
    if (length >= 512 && head[510] == 0x55 && head[511] == 0xAA)
        return "a raw disk image; write it with dd instead";
    return "";
}

std::string DescribeRejectedImage(const std::string& path, const std::string& workDir) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::string("the image cannot be opened: ") + std::strerror(errno);
    unsigned char head[512] = {};
    // A single read of up to 512 bytes is enough. A short read is fine because every check
    // compares the length first. errno is kept before close can change it.
    ssize_t n = read(fd, head, sizeof head);
    int readError = errno;
    close(fd);
    if (n < 0) return std::string("the image cannot be read: ") + std::strerror(readError);
    if (n == 0) return "the image file is empty";
    const size_t length = static_cast<size_t>(n);
    if (startsWith(head, length, "VLNIMAGE", 8)) {
        // A container: either it is damaged, or the items had no room.
        struct statvfs fs;
        // Example: 900 free blocks of 4096 bytes are 3,686,400 bytes, below the 4 MiB of
        // kWorkRoom, so the full directory is named instead of damage. An empty workDir or a
        // failing statvfs skips this test.
        if (!workDir.empty() && statvfs(workDir.c_str(), &fs) == 0 &&
            static_cast<unsigned long long>(fs.f_bavail) * fs.f_frsize < kWorkRoom)
            return "the work directory " + workDir +
                   " is full; free some space there (the image itself may be fine)";
        return "the image is damaged or cut short (check it with: vorlane-img verify " + path + ")";
    }
    std::string kind = ForeignFileKind(head, length);
    if (kind.empty()) return "this is not a VorlaneCard image";
    return "this is not a VorlaneCard image (it looks like " + kind + ")";
}

} // namespace vorlane::engine
