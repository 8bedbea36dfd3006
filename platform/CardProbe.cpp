// The capacity probe: counterfeit cards report a capacity they do not have
// and wrap their addresses at the real size (or drop what lies beyond it).
// Unique sentinel blocks are written at spread positions up to the last
// sector, flushed, read back from the device and the original blocks are put
// back. Positions: every 1/64 of the card (so a wrap at any multiple of that
// step lands on another sentinel) and every power-of-two sector (so a wrap at
// a power of two lands on sector 0). Of two sentinels that alias one place,
// the one that lands first reads back as the other; they are issued from the
// highest down, so that is usually the higher one. A wrap at a size that is
// neither a power of two nor a multiple of 1/64 of the card can slip through.
//
// Also here: the process-wide switches of the read-back and the probe.
#include "DriveDiscovery.h"
#include "VorlanePlatform.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace {

constexpr uint64_t kSector = 512;
constexpr uint64_t kBlockSectors = 8; // sentinels are 4 KiB blocks, the largest logical block
constexpr size_t kBlockBytes = kBlockSectors * kSector;
constexpr unsigned kSpread = 64;
const char kMagic[8] = {'V', 'L', 'P', 'R', 'O', 'B', 'E', '1'};

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) close(fd);
    }
};

void putLE64(unsigned char* p, uint64_t v) {
    for (int i = 0; i < 8; ++i)
        p[i] = static_cast<unsigned char>(v >> (8 * i));
}

uint64_t getLE64(const unsigned char* p) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i)
        v |= uint64_t(p[i]) << (8 * i);
    return v;
}

// A sentinel sector: magic, run nonce, its own sector number, then a
// pattern derived from both so that a half-written sector shows too.
void fillSentinel(unsigned char* p, uint64_t nonce, uint64_t sector) {
    std::memcpy(p, kMagic, 8);
    putLE64(p + 8, nonce);
    putLE64(p + 16, sector);
    uint64_t x = nonce ^ (sector * 0x9E3779B97F4A7C15ull);
    for (size_t i = 24; i + 8 <= kSector; i += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        putLE64(p + i, x);
    }
}

std::mutex g_switchLock;
std::map<std::string, int> g_overrides;

} // namespace

extern "C" {

int VpCardProbe(char letter, char* reason, size_t reasonSize) {
    auto say = [&](const char* text) {
        if (reason && reasonSize) std::snprintf(reason, reasonSize, "%s", text);
    };
    if (reason && reasonSize) reason[0] = '\0';
    VpCardInfo info;
    if (VpDriveLookup(letter, &info) != 0) {
        say("probe: no card with this letter");
        return ENOENT;
    }
    const bool block = info.kind == VpCardBlock;
    // A card's mounted partitions would refuse the exclusive open.
    if (block) {
        std::string path = info.path;
        vorlane::platform::UnmountPartitions(path.substr(path.rfind('/') + 1));
    }
    Fd card;
    card.fd = open(info.path, O_RDWR | O_CLOEXEC | (block ? O_EXCL : 0));
    if (card.fd < 0) {
        int e = errno;
        char text[VORLANE_MAX_PATH + 128];
        if (e == EROFS)
            std::snprintf(text, sizeof text, "probe: %s: the card is read-only (write-protected)",
                          info.path);
        else
            std::snprintf(text, sizeof text, "probe: %s: %s", info.path, std::strerror(e));
        say(text);
        return e;
    }
    uint64_t bytes = 0;
    if (block) {
        if (ioctl(card.fd, BLKGETSIZE64, &bytes) != 0) bytes = 0;
    } else {
        struct stat st;
        if (fstat(card.fd, &st) == 0) bytes = static_cast<uint64_t>(st.st_size);
    }
    const uint64_t blocks = bytes / kBlockBytes;
    if (blocks < 2) return 0; // nothing to spread over
    const uint64_t last = (blocks - 1) * kBlockSectors;
    std::set<uint64_t> where;
    const uint64_t step = std::max<uint64_t>(1, blocks / kSpread) * kBlockSectors;
    for (uint64_t i = 0; i < kSpread && i * step <= last; ++i)
        where.insert(i * step);
    for (uint64_t p = kBlockSectors; p <= last && p != 0; p <<= 1)
        where.insert(p);
    where.insert(last);
    std::vector<uint64_t> positions(where.rbegin(), where.rend()); // highest first

    Fd direct;
    direct.fd = open(info.path, O_RDONLY | O_DIRECT | O_CLOEXEC);
    // Writes are buffered, so the card gets them queued at the one flush
    // (random synchronous writes cost milliseconds each on a card); reads are
    // direct where the file system offers it, else buffered with the cache
    // dropped first.
    auto io = [&](bool write, uint64_t sector, unsigned char* data) -> int {
        off_t at = static_cast<off_t>(sector * kSector);
        for (;;) {
            int fd = direct.fd >= 0 && !write ? direct.fd : card.fd;
            if (!write && fd == card.fd)
                posix_fadvise(fd, at, static_cast<off_t>(kBlockBytes), POSIX_FADV_DONTNEED);
            ssize_t n =
                write ? pwrite(fd, data, kBlockBytes, at) : pread(fd, data, kBlockBytes, at);
            if (n == static_cast<ssize_t>(kBlockBytes)) return 0;
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno == EINVAL && fd == direct.fd) {
                close(direct.fd);
                direct.fd = -1;
                continue;
            }
            return n < 0 ? errno : EIO;
        }
    };
    auto flush = [&]() -> int {
        if (fdatasync(card.fd) != 0 && errno != EINVAL) return errno;
        if (block) ioctl(card.fd, BLKFLSBUF, 0);
        posix_fadvise(card.fd, 0, 0, POSIX_FADV_DONTNEED);
        return 0;
    };

    unsigned char* memory = nullptr;
    if (posix_memalign(reinterpret_cast<void**>(&memory), 4096,
                       (positions.size() + 1) * kBlockBytes) != 0) {
        say("probe: out of memory");
        return ENOMEM;
    }
    std::unique_ptr<unsigned char, void (*)(void*)> own(memory, std::free);
    unsigned char* scratch = memory + positions.size() * kBlockBytes;
    auto saved = [&](size_t i) { return memory + i * kBlockBytes; };

    char text[512];
    auto ioFailed = [&](const char* what, uint64_t sector, int e) {
        // A write-protected card refuses the first write.
        if (std::strcmp(what, "writing") == 0 && (e == EPERM || e == EROFS))
            std::snprintf(text, sizeof text, "probe: %s: the card is read-only (write-protected)",
                          info.path);
        else
            std::snprintf(text, sizeof text, "probe: %s sector %llu failed: %s", what,
                          static_cast<unsigned long long>(sector), std::strerror(e));
        say(text);
        return e;
    };
    for (size_t i = 0; i < positions.size(); ++i)
        if (int e = io(false, positions[i], saved(i))) return ioFailed("reading", positions[i], e);

    uint64_t nonce = 0;
    if (getrandom(&nonce, sizeof nonce, 0) != sizeof nonce)
        nonce = (uint64_t(getpid()) << 32) ^ uint64_t(GetTickCount()) ^ uint64_t(bytes);
    int result = 0;
    size_t written = 0;
    for (; written < positions.size(); ++written) {
        for (uint64_t k = 0; k < kBlockSectors; ++k)
            fillSentinel(scratch + k * kSector, nonce, positions[written] + k);
        if (int e = io(true, positions[written], scratch)) {
            result = ioFailed("writing", positions[written], e);
            break;
        }
    }
    if (result == 0) {
        if (int e = flush()) {
            std::snprintf(text, sizeof text, "probe: flushing the card failed: %s",
                          std::strerror(e));
            say(text);
            result = e;
        }
    }
    // Read back from the lowest up: the first report names the lowest sector
    // that did not keep its own data.
    for (size_t j = positions.size(); result == 0 && j-- > 0;) {
        const size_t i = j;
        if (int e = io(false, positions[i], scratch)) {
            result = ioFailed("reading back", positions[i], e);
            break;
        }
        for (uint64_t k = 0; k < kBlockSectors; ++k) {
            const unsigned char* got = scratch + k * kSector;
            const uint64_t sector = positions[i] + k;
            unsigned char want[kSector];
            fillSentinel(want, nonce, sector);
            if (std::memcmp(got, want, kSector) == 0) continue;
            if (std::memcmp(got, kMagic, 8) == 0 && getLE64(got + 8) == nonce)
                std::snprintf(text, sizeof text,
                              "the card does not hold its stated capacity (data at sector %llu "
                              "came back from sector %llu)",
                              static_cast<unsigned long long>(sector),
                              static_cast<unsigned long long>(getLE64(got + 16)));
            else
                std::snprintf(text, sizeof text,
                              "the card does not hold its stated capacity (data at sector %llu "
                              "did not come back)",
                              static_cast<unsigned long long>(sector));
            say(text);
            result = VP_PROBE_CAPACITY;
            break;
        }
    }
    // The original blocks go back (lowest last, as they were written).
    for (size_t i = 0; i < written; ++i) {
        int e = io(true, positions[i], saved(i));
        if (e && result == 0) result = ioFailed("restoring", positions[i], e);
    }
    int e = flush();
    if (e && result == 0) {
        std::snprintf(text, sizeof text, "probe: flushing the card failed: %s", std::strerror(e));
        say(text);
        result = e;
    }
    return result;
}

int VpCardCheckEnabled(const char* key) {
    if (!key) return 1;
    {
        std::lock_guard<std::mutex> lock(g_switchLock);
        auto it = g_overrides.find(key);
        if (it != g_overrides.end()) return it->second;
    }
    char path[VORLANE_MAX_PATH];
    if (VpWorkPath(path, sizeof path, "option.cfg") != 0) return 1;
    return GetPrivateProfileIntA("OPTION", key, 1, path) != 0 ? 1 : 0;
}

void VpCardCheckOverride(const char* key, int value) {
    if (!key) return;
    std::lock_guard<std::mutex> lock(g_switchLock);
    if (value < 0)
        g_overrides.erase(key);
    else
        g_overrides[key] = value ? 1 : 0;
}

} // extern "C"
