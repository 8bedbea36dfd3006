// The read-back record: a CRC-32C per 512-byte sector written to a card while
// its record is active, and the verification that reads those sectors back
// from the device (not from the page cache) and compares.
//
// Layout: per card, a sorted map of 128 KiB chunks, each with 256 digests and
// a bitmap of the sectors present (1056 bytes per 128 KiB written, about
// 0.85 %). Verification walks the chunks in sector order and reads each
// chunk's written span in batches of up to 4 MiB.
#include "CardRecord.h"
#include "VorlanePlatform.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <thread>
#include <system_error>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#if defined(__x86_64__)
#include <nmmintrin.h>
#endif

namespace vorlane::platform {
namespace {

// Sector size in bytes; every offset, digest, chunk and span in the record is counted in these
// units.
constexpr uint64_t kSector = 512;
// Sectors per chunk: a chunk's key is sector / 256, so sector 1000 falls in chunk 3 at index 232.
constexpr unsigned kChunkSectors = 256;
// Upper bound on one read batch, 8192 sectors, and the size of each of the four aligned read
// buffers.
constexpr size_t kBatchBytes = 4u << 20;
constexpr uint64_t kAlignSectors = 8; // 4 KiB: the largest logical block of a card

// ---- CRC-32C -------------------------------------------------------------------------

struct Crc32cTable {
    // One entry per byte value, for the byte-at-a-time fallback.
    uint32_t t[256];
    // Builds each entry by shifting the byte value eight times, xoring in the reflected CRC-32C
    // polynomial whenever a set low bit falls out.
    Crc32cTable() {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
            t[i] = c;
        }
    }
};

// Folds one byte per step into the raw CRC register; the initial all-ones value and the final
// inversion are left to callers.
uint32_t crc32cPortable(uint32_t crc, const unsigned char* p, size_t n) {
    // A function-local static, built once on first use; the language makes that initialisation
    // thread-safe.
    static const Crc32cTable table;
    while (n--)
        crc = table.t[(crc ^ *p++) & 0xFF] ^ (crc >> 8);
    return crc;
}

#if defined(__x86_64__)
// Same raw-register contract as crc32cPortable, but eight bytes per instruction and then the 0 to
// 7 leftover bytes singly; n = 13 takes one 8-byte step and five byte steps.
__attribute__((target("sse4.2"))) uint32_t crc32cSse42(uint32_t crc, const unsigned char* p,
                                                       size_t n) {
    uint64_t c = crc;
    while (n >= 8) {
        uint64_t word;
        // memcpy instead of a pointer cast, because p need not be 8-byte aligned.
        std::memcpy(&word, p, 8);
        c = _mm_crc32_u64(c, word);
        p += 8;
        n -= 8;
    }
    // The 64-bit instruction keeps the CRC in the low 32 bits, so the truncation loses nothing.
    uint32_t c32 = static_cast<uint32_t>(c);
    while (n--)
        c32 = _mm_crc32_u8(c32, *p++);
    return c32;
}
#endif

using CrcFn = uint32_t (*)(uint32_t, const unsigned char*, size_t);

// Chooses the CRC routine once, by asking the processor; other architectures always get the table
// version.
CrcFn pickCrc() {
#if defined(__x86_64__)
    // Initialises the feature data that __builtin_cpu_supports reads; this runs during static
    // initialisation, before main.
    __builtin_cpu_init();
    if (__builtin_cpu_supports("sse4.2")) return crc32cSse42;
#endif
    return crc32cPortable;
}

// g_sectors below reads this in its own initialiser, so it must stay defined first;
// namespace-scope objects in one file initialise in order.
const CrcFn g_crc = pickCrc();

// The digests of `count` whole sectors: four sectors at a time where the
// processor has the CRC instruction, so that its latency is hidden behind
// three other sectors (three to four times one sector at a time).
void sectorDigestsOneByOne(const unsigned char* p, size_t count, uint32_t* out) {
    // Each digest is the standard CRC-32C of one sector: start at all ones, invert at the end.
    for (size_t s = 0; s < count; ++s)
        out[s] = ~g_crc(0xFFFFFFFFu, p + s * kSector, kSector);
}

#if defined(__x86_64__)
// Runs four independent CRC chains over four adjacent sectors, interleaved word by word; a count
// not divisible by four hands the tail to the one-by-one loop, so count = 10 gives two groups of
// four and two single sectors.
__attribute__((target("sse4.2"))) void sectorDigestsSse42(const unsigned char* p, size_t count,
                                                          uint32_t* out) {
    size_t s = 0;
    for (; s + 4 <= count; s += 4) {
        const unsigned char* a = p + s * kSector;
        // Each chain starts at all ones and is inverted at the end, so its results equal
        // sectorDigestsOneByOne's for the same sector.
        uint64_t c0 = 0xFFFFFFFFu, c1 = c0, c2 = c0, c3 = c0;
        for (size_t k = 0; k < kSector; k += 8) {
            uint64_t w0, w1, w2, w3;
            std::memcpy(&w0, a + k, 8);
            std::memcpy(&w1, a + kSector + k, 8);
            std::memcpy(&w2, a + 2 * kSector + k, 8);
            std::memcpy(&w3, a + 3 * kSector + k, 8);
            c0 = _mm_crc32_u64(c0, w0);
            c1 = _mm_crc32_u64(c1, w1);
            c2 = _mm_crc32_u64(c2, w2);
            c3 = _mm_crc32_u64(c3, w3);
        }
        out[s] = ~static_cast<uint32_t>(c0);
        out[s + 1] = ~static_cast<uint32_t>(c1);
        out[s + 2] = ~static_cast<uint32_t>(c2);
        out[s + 3] = ~static_cast<uint32_t>(c3);
    }
    // Here count - s is 0 to 3; with 0 the call does nothing.
    sectorDigestsOneByOne(p + s * kSector, count - s, out + s);
}
#endif

using SectorsFn = void (*)(const unsigned char*, size_t, uint32_t*);

// Takes the four-way routine only when the CRC pick already found SSE4.2, so the two choices
// cannot disagree.
SectorsFn pickSectors() {
#if defined(__x86_64__)
    if (g_crc == crc32cSse42) return sectorDigestsSse42;
#endif
    return sectorDigestsOneByOne;
}

const SectorsFn g_sectors = pickSectors();

// ---- The record ------------------------------------------------------------------------

struct Chunk {
    // digest[i] means something only while bit i of present is set; otherwise it holds zero or an
    // old value.
    uint32_t digest[kChunkSectors];
    // One bit per sector of the chunk: bit i is bit i % 64 of word i / 64.
    uint64_t present[kChunkSectors / 64];
};

// A named range [first, first + count), used only to label a differing sector in the failure text.
struct Region {
    uint64_t first, count;
    std::string name;
};

// The record of one card; every field is read and changed only under `lock`.
struct Record {
    std::mutex lock;
    // Keyed by chunk number, so verification walks the card in ascending sector order; forget
    // erases a chunk once no sector in it is present.
    std::map<uint64_t, std::unique_ptr<Chunk>> chunks;
    // Number of set present bits over all chunks, kept in step by putIn and forget; verification
    // reports progress against it.
    uint64_t sectors = 0;
    std::vector<Region> regions;
    // Only the first write error (an errno) and its sector are kept; later errors leave them
    // untouched.
    int writeError = 0;
    uint64_t writeErrorSector = 0;
    int flushError = 0;
};

// Guards g_records, g_results and the hook pair; verifyCard takes it while holding a record's
// lock, never the other way round.
std::mutex g_lock;
// shared_ptr, so a caller that found a record keeps it alive even if VpVerifyEnd or VpVerifyBegin
// removes or replaces it meanwhile.
std::map<char, std::shared_ptr<Record>> g_records;
std::map<char, std::string> g_results; // the last read-back of each card, for the production record
// Optional callback that verifyCard runs after the cache is dropped and before the read-back, with
// g_hookContext.
VpVerifyHook g_hook = nullptr;
void* g_hookContext = nullptr;

// Returns a counted reference so the caller can release g_lock and work under the record's own
// lock; null when the letter has no active record.
std::shared_ptr<Record> find(char letter) {
    std::lock_guard<std::mutex> lock(g_lock);
    auto it = g_records.find(letter);
    return it == g_records.end() ? nullptr : it->second;
}

bool isPresent(const Chunk& c, unsigned i) {
    return (c.present[i / 64] >> (i % 64)) & 1;
}

// Called with the record's lock held.
Chunk& chunkOf(Record& r, uint64_t sector) {
    // operator[] inserts an empty slot for a new chunk number, which is then filled with a zeroed
    // chunk with no sector present.
    auto& slot = r.chunks[sector / kChunkSectors];
    if (!slot) {
        slot.reset(new Chunk);
        // new Chunk leaves the plain arrays uninitialised; zeroing clears both the bitmap and the
        // digests.
        std::memset(slot.get(), 0, sizeof(Chunk));
    }
    return *slot;
}

// Called with the record's lock held; `chunk` holds `sector`.
void putIn(Record& r, Chunk& chunk, uint64_t sector, uint32_t digest) {
    unsigned i = static_cast<unsigned>(sector % kChunkSectors);
    // A sector is counted only the first time; a rewrite just replaces its digest, so r.sectors
    // counts distinct sectors.
    if (!isPresent(chunk, i)) {
        chunk.present[i / 64] |= uint64_t(1) << (i % 64);
        ++r.sectors;
    }
    chunk.digest[i] = digest;
}

// Clears the present bits of sectors [first, first + count) with the lock held, lowering the count
// once per bit cleared and erasing any chunk left empty.
void forget(Record& r, uint64_t first, uint64_t count) {
    // Clamps at UINT64_MAX instead of wrapping, so a huge count forgets everything from first
    // onward.
    uint64_t end = count > UINT64_MAX - first ? UINT64_MAX : first + count;
    // Starts at the chunk holding first; first = 300 starts at chunk 1 (sectors 256 to 511), and
    // the walk stops at the first chunk that starts at or past end.
    auto it = r.chunks.lower_bound(first / kChunkSectors);
    while (it != r.chunks.end() && it->first * kChunkSectors < end) {
        Chunk& c = *it->second;
        for (unsigned i = 0; i < kChunkSectors; ++i) {
            uint64_t s = it->first * kChunkSectors + i;
            if (s >= first && s < end && isPresent(c, i)) {
                c.present[i / 64] &= ~(uint64_t(1) << (i % 64));
                --r.sectors;
            }
        }
        bool empty = true;
        for (uint64_t w : c.present)
            empty = empty && w == 0;
        // erase returns the following element, so removing a chunk does not break the walk.
        it = empty ? r.chunks.erase(it) : std::next(it);
    }
}

// Searches the newest region first, so a later region overlapping an earlier one wins; returns an
// empty string when none covers the sector.
std::string regionOf(const Record& r, uint64_t sector) {
    for (auto it = r.regions.rbegin(); it != r.regions.rend(); ++it)
        if (sector >= it->first && sector - it->first < it->count) return it->name;
    return std::string();
}

void setReason(char* reason, size_t size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// Formats into the caller's buffer, truncating to size; with no buffer or size 0 it does nothing.
void setReason(char* reason, size_t size, const char* format, ...) {
    if (!reason || !size) return;
    va_list args;
    va_start(args, format);
    std::vsnprintf(reason, size, format, args);
    va_end(args);
}

// Owns a 4096-aligned allocation, since O_DIRECT reads need aligned buffers; data stays null if
// allocation fails, and free of null does nothing.
struct AlignedBuffer {
    void* data = nullptr;
    explicit AlignedBuffer(size_t bytes) {
        if (posix_memalign(&data, 4096, bytes) != 0) data = nullptr;
    }
    ~AlignedBuffer() { std::free(data); }
    // Copying would free the same block twice.
    AlignedBuffer(const AlignedBuffer&) = delete;
    AlignedBuffer& operator=(const AlignedBuffer&) = delete;
};

} // namespace

// out needs room for `sectors` digests; the data must hold sectors × 512 bytes.
void SectorDigests(const void* data, size_t sectors, uint32_t* out) {
    g_sectors(static_cast<const unsigned char*>(data), sectors, out);
}

// Applies the standard start and final inversion, so Crc32c of one sector equals that sector's
// SectorDigests value.
uint32_t Crc32c(const void* data, size_t length) {
    return ~g_crc(0xFFFFFFFFu, static_cast<const unsigned char*>(data), length);
}

// Stores digests for each sector the write touches and does nothing without an active record;
// offset 1000, length 2000 touch sectors 1 to 5, of which 2 to 4 are whole and 1 and 5 partial.
void RecordCardWrite(char letter, int fd, uint64_t offset, const void* data, size_t length,
                     const uint32_t* digested, size_t digestedSectors) {
    if (length == 0) return;
    std::shared_ptr<Record> r = find(letter);
    if (!r) return;
    const auto* bytes = static_cast<const unsigned char*>(data);
    const uint64_t first = offset / kSector;
    const uint64_t end = (offset + length + kSector - 1) / kSector;
    // Digests are computed outside the lock; a partly written sector is read
    // back whole from the handle (it holds the write just made).
    std::vector<uint32_t> digests(static_cast<size_t>(end - first));
    // A partial sector whose read-back fails is marked unknown and then forgotten rather than
    // stored with a stale digest.
    std::vector<char> known(digests.size(), 1);
    // The whole sectors in one pass (those the writer digested already
    // taken over), then the partly written ones.
    const uint64_t wholeFirst = (offset + kSector - 1) / kSector;
    const uint64_t wholeEnd = (offset + length) / kSector;
    uint64_t from = wholeFirst;
    // The writer's digests count only when offset is sector-aligned, since they then start at
    // sector first; n is capped by the whole sectors, so 10 digests for a 4-sector write use 4.
    if (digested && offset % kSector == 0) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(digestedSectors, wholeEnd - first));
        std::copy(digested, digested + n, digests.begin());
        from = first + n;
    }
    // The remaining whole sectors are digested from the caller's data; from × 512 − offset is
    // their byte position within it.
    if (wholeEnd > from)
        g_sectors(bytes + (from * kSector - offset), static_cast<size_t>(wholeEnd - from),
                  digests.data() + (from - first));
    for (uint64_t s = first; s < end; ++s) {
        uint64_t at = s * kSector;
        size_t k = static_cast<size_t>(s - first);
        // Only the partial sectors at either end reach the read below.
        if (s >= wholeFirst && s < wholeEnd) continue;
        unsigned char sector[kSector];
        // Reads the whole sector through the writer's handle, which holds the new bytes merged
        // with the old; a short read or an error marks it unknown.
        ssize_t n = pread(fd, sector, kSector, static_cast<off_t>(at));
        if (n == static_cast<ssize_t>(kSector))
            digests[k] = Crc32c(sector, kSector);
        else
            known[k] = 0;
    }
    // The record's lock is taken only for the update, after all CRC and I/O work is done.
    std::lock_guard<std::mutex> lock(r->lock);
    Chunk* chunk = nullptr; // looked up once per chunk, not per sector
    for (uint64_t s = first; s < end; ++s) {
        size_t k = static_cast<size_t>(s - first);
        if (known[k]) {
            // Looks a chunk up at the first sector and again whenever s crosses into the next
            // chunk.
            if (!chunk || s % kChunkSectors == 0) chunk = &chunkOf(*r, s);
            putIn(*r, *chunk, s, digests[k]);
        } else {
            forget(*r, s, 1);
            chunk = nullptr; // forgetting may erase the chunk
        }
    }
}

// A zero error is stored as EIO so the field still reads as set; without an active record nothing
// is kept.
void RecordCardWriteError(char letter, uint64_t offset, int error) {
    std::shared_ptr<Record> r = find(letter);
    if (!r) return;
    std::lock_guard<std::mutex> lock(r->lock);
    if (!r->writeError) {
        r->writeError = error ? error : EIO;
        r->writeErrorSector = offset / kSector;
    }
}

// Same rule as for write errors: the first flush error is kept, and zero becomes EIO.
void RecordCardFlushError(char letter, int error) {
    std::shared_ptr<Record> r = find(letter);
    if (!r) return;
    std::lock_guard<std::mutex> lock(r->lock);
    if (!r->flushError) r->flushError = error ? error : EIO;
}

} // namespace vorlane::platform

using namespace vorlane::platform;

extern "C" {

// Replaces any record for the letter with an empty one and clears the last result, so
// VpVerifyResult reports nothing until the next VpVerifyCard.
void VpVerifyBegin(char letter) {
    std::lock_guard<std::mutex> lock(g_lock);
    g_records[letter] = std::make_shared<Record>();
    g_results.erase(letter);
}

// Returns 1 and copies the stored result text (truncated to size) when one exists, else 0.
int VpVerifyResult(char letter, char* buffer, size_t size) {
    std::lock_guard<std::mutex> lock(g_lock);
    auto it = g_results.find(letter);
    if (it == g_results.end()) return 0;
    if (buffer && size) std::snprintf(buffer, size, "%s", it->second.c_str());
    return 1;
}

int VpVerifyActive(char letter) {
    return find(letter) ? 1 : 0;
}

// g_results is left alone, so the last result outlives the record; a holder of the record from
// find keeps it until releasing it.
void VpVerifyEnd(char letter) {
    std::lock_guard<std::mutex> lock(g_lock);
    g_records.erase(letter);
}

// A null name or a zero count is ignored; regions may overlap and are never removed while the
// record lives.
void VpVerifyNameRegion(char letter, uint64_t firstSector, uint64_t sectors, const char* name) {
    std::shared_ptr<Record> r = find(letter);
    if (!r || !name || !sectors) return;
    std::lock_guard<std::mutex> lock(r->lock);
    r->regions.push_back({firstSector, sectors, name});
}

// A zero count is ignored; chunks left without sectors are freed.
void VpVerifyForget(char letter, uint64_t firstSector, uint64_t sectors) {
    std::shared_ptr<Record> r = find(letter);
    if (!r || !sectors) return;
    std::lock_guard<std::mutex> lock(r->lock);
    forget(*r, firstSector, sectors);
}

uint64_t VpVerifyRecordedSectors(char letter) {
    std::shared_ptr<Record> r = find(letter);
    if (!r) return 0;
    std::lock_guard<std::mutex> lock(r->lock);
    return r->sectors;
}

// An estimate: the record, each chunk plus one map node, each region plus its name's capacity; 10
// chunks and no regions give sizeof(Record) + 10 × (1056 + 48).
uint64_t VpVerifyRecordBytes(char letter) {
    std::shared_ptr<Record> r = find(letter);
    if (!r) return 0;
    std::lock_guard<std::mutex> lock(r->lock);
    // A map node holds the key, the pointer and three links (about 48 bytes).
    uint64_t bytes = sizeof(Record);
    bytes += r->chunks.size() * (sizeof(Chunk) + 48);
    for (const Region& g : r->regions)
        bytes += sizeof(Region) + g.name.capacity();
    return bytes;
}

// Both are read under g_lock by verifyCard; a null hook turns the callback off.
void VpSetVerifyHook(VpVerifyHook hook, void* context) {
    std::lock_guard<std::mutex> lock(g_lock);
    g_hook = hook;
    g_hookContext = context;
}

static int verifyCard(char letter, VpVerifyProgress progress, void* context, char* reason,
                      size_t reasonSize);

// Uses a local 512-byte buffer when the caller gives none, so a failure text can still be stored
// as the card's result.
int VpVerifyCard(char letter, VpVerifyProgress progress, void* context, char* reason,
                 size_t reasonSize) {
    char own[512] = "";
    if (!reason || reasonSize == 0) {
        reason = own;
        reasonSize = sizeof own;
    }
    const bool active = VpVerifyActive(letter) != 0;
    // Read before verifyCard takes the record's lock, for the "ok" text.
    const uint64_t sectors = VpVerifyRecordedSectors(letter);
    int r = verifyCard(letter, progress, context, reason, reasonSize);
    if (active) {
        char ok[64];
        std::snprintf(ok, sizeof ok, "ok: %llu sectors read back",
                      static_cast<unsigned long long>(sectors));
        std::lock_guard<std::mutex> lock(g_lock);
        // g_lock is taken only after verifyCard has released the record's lock.
        g_results[letter] = r == 0 ? ok : reason;
    }
    return r;
}

// Returns 0 on success or when no record is active, VP_VERIFY_WRITE_FAILED for recorded or new
// sync failures, VP_VERIFY_MISMATCH for a differing sector or one past the card's end, otherwise
// an errno.
static int verifyCard(char letter, VpVerifyProgress progress, void* context, char* reason,
                      size_t reasonSize) {
    if (reason && reasonSize) reason[0] = '\0';
    std::shared_ptr<Record> r = find(letter);
    if (!r) return 0;
    // Writers are finished when a card is verified; the lock keeps a stray
    // late write from changing the record under the comparison.
    std::lock_guard<std::mutex> recordLock(r->lock);
    if (r->writeError) {
        setReason(reason, reasonSize, "verify: writing sector %llu failed: %s",
                  static_cast<unsigned long long>(r->writeErrorSector),
                  std::strerror(r->writeError));
        return VP_VERIFY_WRITE_FAILED;
    }
    if (r->flushError) {
        setReason(reason, reasonSize, "verify: flushing the card failed: %s",
                  std::strerror(r->flushError));
        return VP_VERIFY_WRITE_FAILED;
    }
    VpCardInfo info;
    if (VpDriveLookup(letter, &info) != 0) {
        setReason(reason, reasonSize, "verify: the card is gone");
        return ENOENT;
    }
    // A block device gets the buffer-cache ioctl and keeps the lookup's size; anything else takes
    // its size from fstat.
    const bool block = info.kind == VpCardBlock;
    int fd = open(info.path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        int e = errno;
        setReason(reason, reasonSize, "verify: %s: %s", info.path, std::strerror(e));
        return e;
    }
    // Whatever a writer left in the page cache goes to the card first; then
    // the cached copy is dropped so that a buffered read has to ask the device.
    if (fdatasync(fd) != 0 && errno != EINVAL) {
        int e = errno;
        close(fd);
        setReason(reason, reasonSize, "verify: flushing the card failed: %s", std::strerror(e));
        return VP_VERIFY_WRITE_FAILED;
    }
    // BLKFLSBUF drops the device's buffer cache; its result is ignored.
    if (block) ioctl(fd, BLKFLSBUF, 0);
    posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    VpVerifyHook hook;
    void* hookContext;
    {
        std::lock_guard<std::mutex> lock(g_lock);
        // Copied under g_lock so that the hook runs without g_lock held; the record's lock is
        // still held.
        hook = g_hook;
        hookContext = g_hookContext;
    }
    if (hook) hook(letter, hookContext);

    // Whole sectors only; a trailing part-sector is never read.
    uint64_t cardSectors = info.sizeBytes / kSector;
    if (!block) {
        struct stat st;
        if (fstat(fd, &st) == 0) cardSectors = static_cast<uint64_t>(st.st_size) / kSector;
    }
    // A second handle whose reads bypass the page cache; if it cannot open, readSpan uses buffered
    // reads only.
    int direct = open(info.path, O_RDONLY | O_DIRECT | O_CLOEXEC);
    // Two reader threads, each a batch ahead in its own pair of buffers.
    constexpr size_t kSlots = 4, kReaders = 2;
    // Four 4 MiB aligned buffers, one per slot, 16 MiB in all.
    AlignedBuffer slot0(kBatchBytes), slot1(kBatchBytes), slot2(kBatchBytes), slot3(kBatchBytes);
    if (!slot0.data || !slot1.data || !slot2.data || !slot3.data) {
        if (direct >= 0) close(direct);
        close(fd);
        setReason(reason, reasonSize, "verify: out of memory");
        return ENOMEM;
    }
    unsigned char* buffers[kSlots] = {
        static_cast<unsigned char*>(slot0.data), static_cast<unsigned char*>(slot1.data),
        static_cast<unsigned char*>(slot2.data), static_cast<unsigned char*>(slot3.data)};

    // Reads sectors [first, end) into `bytes`, from the device.
    std::atomic<bool> useDirect{direct >= 0};
    // Repeats until the span is read, resuming after short reads and EINTR; returns 0, an errno,
    // or EIO when the file ends first.
    auto readSpan = [&](unsigned char* bytes, uint64_t first, uint64_t end) -> int {
        size_t length = static_cast<size_t>((end - first) * kSector);
        off_t at = static_cast<off_t>(first * kSector);
        size_t done = 0;
        while (done < length) {
            ssize_t n;
            // useDirect is shared by both readers; the first EINVAL switches all later reads to
            // buffered ones, and the same offset is retried.
            if (direct >= 0 && useDirect) {
                n = pread(direct, bytes + done, length - done, at + static_cast<off_t>(done));
                if (n < 0 && errno == EINVAL) {
                    // The file system takes no direct reads here (tmpfs):
                    // buffered reads of a dropped cache from now on.
                    useDirect = false;
                    continue;
                }
            } else {
                // Drops the cached pages of the rest of the span before each buffered read, so the
                // data comes from the device.
                posix_fadvise(fd, at + static_cast<off_t>(done), static_cast<off_t>(length - done),
                              POSIX_FADV_DONTNEED);
                n = pread(fd, bytes + done, length - done, at + static_cast<off_t>(done));
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return errno;
            if (n == 0) return EIO;
            done += static_cast<size_t>(n);
        }
        return 0;
    };

    int result = 0;
    uint64_t checked = 0;
    // Read under the record's lock, so it matches the present bits compared below.
    const uint64_t total = r->sectors;
    if (progress) progress(0, total, context);
    // Spans of whole 4 KiB blocks that cover each chunk's written sectors,
    // joined while they touch, read in batches of at most 4 MiB.
    struct Span {
        uint64_t first, end;
    };
    std::vector<Span> spans;
    uint64_t batchFirst = 0, batchEnd = 0;
    // Closes the current batch into spans if it holds anything, then starts an empty one.
    auto flushBatch = [&]() {
        if (batchEnd > batchFirst) spans.push_back({batchFirst, batchEnd});
        batchFirst = batchEnd = 0;
    };
    // Compares a batch read into `bytes` with the record: 0 or the failure.
    auto checkBatch = [&](const unsigned char* bytes, uint64_t batchFirst,
                          uint64_t batchEnd) -> int {
        // The first chunk that may overlap the batch; the loop stops at the first chunk starting
        // at or past batchEnd.
        auto it = r->chunks.lower_bound(batchFirst / kChunkSectors);
        uint32_t read[kChunkSectors];
        for (; it != r->chunks.end() && it->first * kChunkSectors < batchEnd; ++it) {
            const Chunk& c = *it->second;
            // The digests of the chunk's sectors inside the batch, in one pass.
            const uint64_t chunkFirst = it->first * kChunkSectors;
            // Clamped to the batch: chunk 3 (768 to 1023) with batch 1000 to 1200 gives lo = 1000,
            // hi = 1024.
            const uint64_t lo = std::max(chunkFirst, batchFirst);
            const uint64_t hi = std::min(chunkFirst + kChunkSectors, batchEnd);
            // Digests every sector in [lo, hi), gaps included, into read[] by chunk index; only
            // present sectors are compared.
            g_sectors(bytes + (lo - batchFirst) * kSector, static_cast<size_t>(hi - lo),
                      read + (lo - chunkFirst));
            for (unsigned i = 0; i < kChunkSectors; ++i) {
                uint64_t s = chunkFirst + i;
                if (s < lo || s >= hi || !isPresent(c, i)) continue;
                ++checked;
                // Stops at the first differing sector, the lowest in this batch.
                if (read[i] != c.digest[i]) {
                    std::string region = regionOf(*r, s);
                    setReason(reason, reasonSize,
                              "verify: sector %llu%s%s%s differs from what "
                              "was written",
                              static_cast<unsigned long long>(s), region.empty() ? "" : " (",
                              region.c_str(), region.empty() ? "" : ")");
                    return VP_VERIFY_MISMATCH;
                }
            }
        }
        // Reported once per batch, counting present sectors compared so far.
        if (progress) progress(checked, total, context);
        return 0;
    };
    const uint64_t batchSectors = kBatchBytes / kSector;
    // Plans the spans: per chunk, its lowest to highest present sector, widened to 4 KiB
    // boundaries and clipped at the card's end.
    for (auto it = r->chunks.begin(); result == 0 && it != r->chunks.end(); ++it) {
        const Chunk& c = *it->second;
        unsigned lo = kChunkSectors, hi = 0;
        for (unsigned i = 0; i < kChunkSectors; ++i)
            if (isPresent(c, i)) {
                if (lo == kChunkSectors) lo = i;
                hi = i + 1;
            }
        if (lo == kChunkSectors) continue;
        uint64_t first = it->first * kChunkSectors + lo;
        uint64_t end = it->first * kChunkSectors + hi;
        // Present sectors 5 to 9 in chunk 0 widen to sectors 0 to 15 (end 16).
        first -= first % kAlignSectors;
        end = (end + kAlignSectors - 1) / kAlignSectors * kAlignSectors;
        if (end > cardSectors) end = cardSectors;
        // Empty after clipping means a recorded sector lies wholly past the card's end.
        if (first >= end) {
            setReason(reason, reasonSize, "verify: sector %llu lies beyond the card's end",
                      static_cast<unsigned long long>(it->first * kChunkSectors + lo));
            result = VP_VERIFY_MISMATCH;
            break;
        }
        // A span joins the batch only if it starts exactly at its end and keeps it within 8192
        // sectors; otherwise the batch is closed first.
        if (batchEnd > batchFirst && (first != batchEnd || end - batchFirst > batchSectors))
            flushBatch();
        // An empty batch starts at this span.
        if (batchEnd <= batchFirst) batchFirst = first;
        batchEnd = end;
    }
    flushBatch();

    // Two reader threads read the next batches (alternately) while this
    // one checks the batch before them: the read-back takes about the time
    // of the reading alone, and a device gets two reads at a time.
    std::mutex lock;
    std::condition_variable changed;
    // Batches the main thread has checked; a reader may fill batch k only when k < checkedCount +
    // 4, so slot k % 4 is free of batch k − 4.
    size_t checkedCount = 0;
    // SIZE_MAX marks a slot that holds no batch yet.
    std::vector<size_t> slotBatch(kSlots, SIZE_MAX); // the batch a slot holds
    int slotError[kSlots] = {};
    bool stop = false;
    // Reads batch k into slot k % 4, then publishes its error and number under the lock for the
    // waiting main thread.
    auto readBatch = [&](size_t k) {
        int e = readSpan(buffers[k % kSlots], spans[k].first, spans[k].end);
        std::lock_guard<std::mutex> guard(lock);
        slotError[k % kSlots] = e;
        slotBatch[k % kSlots] = k;
        changed.notify_all();
    };
    std::vector<std::thread> readers;
    // Readers start only for two or more batches; one batch is read inline.
    if (result == 0 && spans.size() > 1) {
        try {
            // Reader 0 takes batches 0, 2, 4 and so on; reader 1 takes 1, 3, 5.
            for (size_t first = 0; first < kReaders; ++first)
                readers.emplace_back([&, first] {
                    for (size_t k = first; k < spans.size(); k += kReaders) {
                        {
                            std::unique_lock<std::mutex> guard(lock);
                            // stop lets the main thread end the readers early after a failure.
                            changed.wait(guard, [&] { return stop || k < checkedCount + kSlots; });
                            if (stop) return;
                        }
                        readBatch(k);
                    }
                });
        } catch (const std::system_error&) {
            {
                // If a thread cannot be created, any started reader is stopped and joined, the
                // slots are reset, and the loop below reads every batch inline.
                std::lock_guard<std::mutex> guard(lock);
                stop = true;
                changed.notify_all();
            }
            for (std::thread& t : readers)
                t.join();
            readers.clear();
            stop = false;
            std::fill(slotBatch.begin(), slotBatch.end(), SIZE_MAX);
        }
    }
    for (size_t k = 0; result == 0 && k < spans.size(); ++k) {
        // Inline, the batch is read before the wait, so the wait returns at once.
        if (readers.empty()) readBatch(k); // one batch after the other
        int e;
        {
            std::unique_lock<std::mutex> guard(lock);
            // Waits until the slot holds this batch, not one four behind.
            changed.wait(guard, [&] { return slotBatch[k % kSlots] == k; });
            e = slotError[k % kSlots];
        }
        if (e) {
            setReason(reason, reasonSize, "verify: reading sectors %llu to %llu failed: %s",
                      static_cast<unsigned long long>(spans[k].first),
                      static_cast<unsigned long long>(spans[k].end - 1), std::strerror(e));
            result = e;
            break;
        }
        result = checkBatch(buffers[k % kSlots], spans[k].first, spans[k].end);
        std::lock_guard<std::mutex> guard(lock);
        // Frees slot k % 4 for batch k + 4.
        ++checkedCount;
        changed.notify_all();
    }
    {
        std::lock_guard<std::mutex> guard(lock);
        // Wakes readers still waiting for a slot when the loop ended early; readers past their
        // last batch have already returned.
        stop = true;
        changed.notify_all();
    }
    // Joined before the buffers and descriptors go, since the readers use them.
    for (std::thread& t : readers)
        t.join();
    if (direct >= 0) close(direct);
    close(fd);
    return result;
}

} // extern "C"
