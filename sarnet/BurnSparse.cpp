// Sparse image expansion: an item in the Android sparse format is expanded
// straight onto the card while it is read from the image. RAW chunks are
// copied, FILL chunks written as repeated 32-bit patterns, DONT_CARE chunks
// skipped on the card without a write.
//
// Once the header has been recognised the item is a sparse image: any
// failure of its expansion fails the item (a plain copy would put the
// sparse file's own bytes onto the partition). Only 3840, 3850 and 3866 say
// that the item is no sparse image at all and may be written the plain way.
// The expansion never writes at or behind the target's limit (the end of
// the item's partition, the next item or the card): a chunk that would
// cross it fails the item before its first write.
//
// Codes:
//   3830  no decoder or card table, or the stream buffer size is below 1024
//   3840  item length 0                                   (not sparse)
//   3850  item length <= 28                               (not sparse)
//   3855  the stream buffers could not be allocated
//   3866  no sparse magic                                 (not sparse)
//   3867  sparse magic with an unsupported version or header sizes
//   3868  block size zero or not a multiple of 512
//   3872  the file header cannot be read from the item
//   3886  a chunk header lies past the item's data
//   3888  a chunk would move the card cursor past sector 2^32
//   3889  a chunk runs past the target's limit (partition end, next item, card end)
//   3894  RAW chunk with a wrong total size
//   3905  RAW data of a 64 KiB block lies past the item's data
//   3909  write of a RAW 64 KiB block failed
//   3918  RAW data of the last sectors lies past the item's data
//   3925  write of the last sectors of a RAW chunk failed
//   3941  FILL chunk with a total size other than 16
//   3946  the FILL value lies past the item's data
//   3962  write of a FILL 64 KiB block failed
//   3978  write of the last sectors of a FILL chunk failed
//   3993  DONT_CARE chunk with a total size other than 12
//   3996  CRC32 chunk with a total size other than 16, or its value past the data
//   3997  a chunk of an unknown type
//   3998  the chunks hold another number of blocks than the header says
// CRC32 chunks carry no card data and are passed over.
#include "SarnetInternal.h"

#include <cstdarg>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <mutex>
#include <deque>
#include <condition_variable>
#include <atomic>
#include <memory>
#include <new>
#include <system_error>
#include <thread>

namespace vorlane::sarnet {
namespace {

constexpr uint32_t kSparseMagic = 0xED26FF3Au;
constexpr uint16_t kChunkRaw = 0xCAC1;
constexpr uint16_t kChunkFill = 0xCAC2;
constexpr uint16_t kChunkDontCare = 0xCAC3;
constexpr uint16_t kChunkCrc32 = 0xCAC4;
constexpr uint32_t kFileHeaderSize = 28;
constexpr uint32_t kChunkHeaderSize = 12;
constexpr uint32_t kProbeSize = 1024;
constexpr uint32_t kStreamPiece = 4u << 20; // the reader hands on its bytes in pieces
constexpr uint32_t kTransferSize = 65536;
constexpr uint32_t kTransferSectors = kTransferSize / 512;
constexpr uint64_t kSectorLimit = 1ull << 32; // WriteSectors takes a 32-bit sector

uint16_t LE16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (uint32_t{p[1]} << 8));
}
uint32_t LE32(const uint8_t* p) {
    return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

// Double-buffered sequential reader over one image item. The unread data
// is the current buffer from `m_position` to its delivered end, then the
// other buffer, then what the image has not delivered yet. Every buffer
// records how many bytes the decoder really delivered into it; a read that
// needs more than was delivered fails instead of handing out stale bytes.
//
// The buffers are filled by a reader thread of the stream, in the order
// they are asked for and in 4 MiB pieces: the bytes of a piece can be
// written to the card as soon as it has arrived, so that reading and
// checking the image overlaps the card's writes from the first piece on
// (also for an item smaller than one buffer). A consumed buffer is asked
// for again while the other one is written.
class SparseStream {
  public:
    SparseStream(const Decoder64Table* decoder, void* image, void* item, uint32_t bufferSize)
        : m_decoder(decoder), m_image(image), m_item(item), m_size(bufferSize) {}
    ~SparseStream() {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_stop = true;
        }
        m_changed.notify_all();
        if (m_reader.joinable()) m_reader.join();
    }
    SparseStream(const SparseStream&) = delete;
    SparseStream& operator=(const SparseStream&) = delete;

    bool Allocate() {
        for (auto& b : m_buffer) {
            b.reset(new (std::nothrow) uint8_t[m_size]);
            if (!b) return false;
        }
        return true;
    }

    // Buffer 1 = the probe followed by the next bytes of the item, buffer 2
    // = the bytes after those.
    void Fill(const uint8_t* probe, uint32_t probeBytes) {
        std::memcpy(m_buffer[0].get(), probe, probeBytes);
        m_current = 0;
        m_position = 0;
        if (probeBytes < kProbeSize) { // the item ended inside the probe
            m_ended = true;
            for (int b = 0; b < 2; ++b) {
                m_delivered[b] = b == 0 ? probeBytes : 0;
                m_complete[b] = true;
            }
            return;
        }
        m_delivered[0] = probeBytes;
        m_delivered[1] = 0;
        m_complete[0] = m_complete[1] = false;
        m_queue.push_back({0, probeBytes});
        m_queue.push_back({1, 0});
        try {
            m_reader = std::thread([this] { Reader(); });
        } catch (const std::system_error&) {
            m_inline = true; // no thread to spare: the buffers are read here
            while (!m_queue.empty())
                FillNext();
        }
    }

    // Copies the next n bytes of the item; false when the item ends first.
    bool Read(void* destination, uint32_t n) {
        auto* out = static_cast<uint8_t*>(destination);
        while (n > 0) {
            uint32_t available = Available(n);
            if (available == 0) {
                if (!NextBuffer()) return false;
                continue;
            }
            uint32_t take = n < available ? n : available;
            std::memcpy(out, m_buffer[m_current].get() + m_position, take);
            out += take;
            m_position += take;
            n -= take;
        }
        return true;
    }

    // The next n bytes of the item without a copy where they lie in one
    // buffer (RAW data goes from the stream buffer straight to the card),
    // else copied into `scratch`; null when the item ends first.
    const uint8_t* Take(uint8_t* scratch, uint32_t n) {
        if (Available(n) >= n) {
            const uint8_t* at = m_buffer[m_current].get() + m_position;
            m_position += n;
            return at;
        }
        return Read(scratch, n) ? scratch : nullptr;
    }

  private:
    struct Request {
        int buffer;
        uint32_t from;
    };

    // Bytes of the current buffer from the position on, waiting until at
    // least `wanted` have arrived or the buffer is complete.
    uint32_t Available(uint32_t wanted) {
        uint32_t delivered = m_delivered[m_current].load(std::memory_order_acquire);
        if (delivered - m_position < wanted && !m_complete[m_current].load()) {
            std::unique_lock<std::mutex> lock(m_lock);
            m_changed.wait(lock, [&] {
                return m_delivered[m_current].load() - m_position >= wanted ||
                       m_complete[m_current].load();
            });
            delivered = m_delivered[m_current].load(std::memory_order_acquire);
        }
        return delivered - m_position;
    }

    // The current buffer is consumed: it is asked for again (the bytes
    // behind the other one) and the other becomes current. False when the
    // current buffer held the item's end.
    bool NextBuffer() {
        if (m_delivered[m_current].load() < m_size) return false;
        const int consumed = m_current;
        m_current ^= 1;
        m_position = 0;
        std::lock_guard<std::mutex> lock(m_lock);
        m_delivered[consumed] = 0;
        m_complete[consumed] = false;
        m_queue.push_back({consumed, 0});
        if (m_inline) { // no reader thread
            while (!m_queue.empty())
                FillNext();
        }
        m_changed.notify_all();
        return true;
    }

    void Reader() {
        std::unique_lock<std::mutex> lock(m_lock);
        for (;;) {
            m_changed.wait(lock, [this] { return m_stop || !m_queue.empty(); });
            if (m_stop) return;
            lock.unlock();
            FillNext();
            lock.lock();
        }
    }

    // Fills the first requested buffer piece by piece (called by the reader
    // thread, or by the consumer when there is none).
    void FillNext() {
        Request r;
        {
            std::unique_lock<std::mutex> lock(m_lock, std::defer_lock);
            if (!m_inline) lock.lock();
            r = m_queue.front();
            m_queue.pop_front();
        }
        uint32_t at = r.from;
        while (at < m_size && !m_ended && !m_stop) {
            const uint32_t piece = std::min(kStreamPiece, m_size - at);
            at += Deliver(m_buffer[r.buffer].get() + at, piece);
            Publish(r.buffer, at, false);
        }
        Publish(r.buffer, at, true);
    }

    void Publish(int buffer, uint32_t delivered, bool complete) {
        std::unique_lock<std::mutex> lock(m_lock, std::defer_lock);
        if (!m_inline) lock.lock();
        m_delivered[buffer].store(delivered, std::memory_order_release);
        if (complete) m_complete[buffer] = true;
        m_changed.notify_all();
    }

    // The decoder may be the 32-bit one behind the 64-bit table: only the
    // low 32 bits of its result are meaningful.
    uint32_t Deliver(uint8_t* buffer, uint32_t length) {
        if (m_ended) return 0;
        uint64_t got = ReadItemBytes(m_decoder, m_image, m_item, buffer, length);
        if (got > length) got = length;
        if (got < length) m_ended = true;
        return static_cast<uint32_t>(got);
    }

    const Decoder64Table* m_decoder;
    void* m_image;
    void* m_item;
    uint32_t m_size;
    std::unique_ptr<uint8_t[]> m_buffer[2];
    std::atomic<uint32_t> m_delivered[2] = {{0}, {0}};
    std::atomic<bool> m_complete[2] = {{false}, {false}};
    int m_current = 0;       // consumer only
    uint32_t m_position = 0; // consumer only
    bool m_ended = false;    // the reader only (after Fill)
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::deque<Request> m_queue;
    std::atomic<bool> m_stop{false}; // the stream ends: the reader stops
    bool m_inline = false;           // no reader thread: the consumer reads (set before any)
    std::thread m_reader;
};

struct Writer {
    void* device;
    const CardDeviceTable* card;
    uint64_t cursor; // next card sector

    int Write(const uint8_t* data, uint32_t sectors) {
        int rc = card->WriteSectors(device, static_cast<uint32_t>(cursor), sectors, data,
                                    sectors * 512u);
        if (rc != 0) Diag(Message(MsgWriteDiskSectorFailed), rc);
        return rc;
    }
};

// Records why the expansion failed (for the item's reason) and returns `code`.
int Fail(SparseTarget* target, int code, const char* format, ...) SARNET_PRINTF(3, 4);
int Fail(SparseTarget* target, int code, const char* format, ...) {
    char text[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    Diag("sparse: %s\n", text);
    if (target && target->reason.empty()) target->reason = text;
    return code;
}

// A failed write of sectors [first, first + count): names the sector the
// card refused where the card layer knows it (its writes are gathered).
int FailWrite(SparseTarget* target, int code, uint64_t first, uint64_t count, int error) {
    uint64_t refused = 0;
    int refusedError = 0;
    if (RefusedSector(target->drive, &refused, &refusedError))
        return Fail(target, code, "writing sector %llu failed (error %d)",
                    static_cast<unsigned long long>(refused), refusedError);
    return Fail(target, code, "writing sectors %llu-%llu failed (error %d)",
                static_cast<unsigned long long>(first),
                static_cast<unsigned long long>(first + count - 1), error);
}

} // namespace

bool SparseNotSparse(int code) {
    return code == 3840 || code == 3850 || code == 3866;
}

int BurnSparseBuffered(void* device, void* image, void* item, const Decoder64Table* decoder,
                       uint32_t firstSector, const CardDeviceTable* card, uint32_t bufferSize,
                       SparseTarget* target) {
    SparseTarget unbounded;
    if (!target) target = &unbounded;
    if (!decoder || !decoder->GetItemSize || !decoder->ReadItem || !card || !card->WriteSectors ||
        bufferSize < kProbeSize)
        return Fail(target, 3830, "the sparse expander has no decoder or card");
    const uint64_t length = ItemSize(decoder, image, item);
    if (length == 0) return 3840;
    if (length <= kFileHeaderSize) return 3850;

    uint8_t probe[kProbeSize] = {};
    uint64_t probed = ReadItemBytes(decoder, image, item, probe, kProbeSize);
    if (probed > kProbeSize) probed = kProbeSize;
    if (probed < kFileHeaderSize || LE32(probe) != kSparseMagic) {
        Diag("sparse: bad magic\n");
        return 3866;
    }
    // From here on the item is a sparse image: every failure fails the item.
    if (LE16(probe + 4) != 1 || LE16(probe + 8) != kFileHeaderSize ||
        LE16(probe + 10) != kChunkHeaderSize) {
        Diag("sparse: incompatible format\n");
        return Fail(target, 3867,
                    "sparse header of an unsupported format (version %u, header %u, chunk "
                    "header %u bytes)",
                    LE16(probe + 4), LE16(probe + 8), LE16(probe + 10));
    }

    SparseStream stream(decoder, image, item, bufferSize);
    std::unique_ptr<uint8_t[]> transfer(new (std::nothrow) uint8_t[kTransferSize]);
    if (!transfer || !stream.Allocate())
        return Fail(target, 3855, "no memory for the sparse stream buffers");

    stream.Fill(probe, static_cast<uint32_t>(probed));
    uint8_t header[kFileHeaderSize];
    if (!stream.Read(header, kFileHeaderSize))
        return Fail(target, 3872, "sparse file header cannot be read");
    const uint32_t blockSize = LE32(header + 12);
    const uint32_t totalBlocks = LE32(header + 16);
    const uint32_t totalChunks = LE32(header + 20);
    // Chunk bytes beyond whole sectors could be neither read nor written.
    if (blockSize == 0 || blockSize % 512 != 0)
        return Fail(target, 3868, "sparse block size %u is not a multiple of 512", blockSize);

    const uint64_t limit = std::min<uint64_t>(target->limit, kSectorLimit);
    uint64_t blocksSeen = 0;
    Writer out{device, card, firstSector};
    uint8_t* buffer = transfer.get();
    for (uint32_t i = 0; i < totalChunks; ++i) {
        uint8_t chunk[kChunkHeaderSize];
        if (!stream.Read(chunk, kChunkHeaderSize))
            return Fail(target, 3886, "sparse chunk %u lies past the end of the item", i);
        const uint16_t type = LE16(chunk);
        const uint32_t totalSize = LE32(chunk + 8);
        // 64-bit product: a large chunk must not wrap into a short write.
        const uint64_t bytes = uint64_t{LE32(chunk + 4)} * blockSize;
        const uint64_t sectors = bytes / 512;
        if (type != kChunkCrc32) blocksSeen += LE32(chunk + 4);
        // Checked once the chunk's own sizes are known to be right, before
        // anything of it is written: 0, or the failure code.
        auto pastLimit = [&]() -> int {
            if (out.cursor + sectors <= limit) return 0;
            if (out.cursor + sectors > kSectorLimit && limit == kSectorLimit)
                return Fail(target, 3888, "sparse chunk %u would pass card sector 2^32", i);
            return Fail(target, 3889, "sparse chunk %u runs past the %s (sector %llu > %llu)", i,
                        target->limitName,
                        static_cast<unsigned long long>(out.cursor + sectors - 1),
                        static_cast<unsigned long long>(limit - 1));
        };
        const uint64_t blocks = bytes / kTransferSize;
        const uint32_t rest = static_cast<uint32_t>(sectors % kTransferSectors);

        if (type == kChunkRaw) {
            if (uint64_t{totalSize} != bytes + kChunkHeaderSize) {
                Diag("sparse: bad chunk size for chunk %d, type Raw\n", static_cast<int>(i));
                return Fail(target, 3894,
                            "sparse RAW chunk %u says %u bytes but holds %llu blocks of %u", i,
                            totalSize, static_cast<unsigned long long>(LE32(chunk + 4)), blockSize);
            }
            if (int r = pastLimit()) return r;
            for (uint64_t b = 0; b < blocks; ++b) {
                const uint8_t* data = stream.Take(buffer, kTransferSize);
                if (!data)
                    return Fail(
                        target, 3905,
                        "sparse RAW chunk %u is cut: its data runs past the end of the item "
                        "(or the item is damaged)",
                        i);
                if (int rc = out.Write(data, kTransferSectors)) {
                    Diag("sparse: flash write failed Block %d Ln--%d\n", static_cast<int>(b), 3908);
                    return FailWrite(target, 3909, out.cursor, kTransferSectors, rc);
                }
                out.cursor += kTransferSectors;
            }
            if (rest > 0) {
                const uint8_t* data = stream.Take(buffer, rest * 512u);
                if (!data)
                    return Fail(
                        target, 3918,
                        "sparse RAW chunk %u is cut: its data runs past the end of the item "
                        "(or the item is damaged)",
                        i);
                if (int rc = out.Write(data, rest)) {
                    Diag("sparse: flash write failed Ln--%d\n", 3922);
                    return FailWrite(target, 3925, out.cursor, rest, rc);
                }
                out.cursor += rest;
            }
        } else if (type == kChunkFill) {
            Diag("sparse: chunk ID is CHUNK_TYPE_FILL\n");
            if (totalSize != kChunkHeaderSize + 4) {
                Diag("sparse: bad chunk size for chunk %d, type FILL\n", static_cast<int>(i));
                return Fail(target, 3941, "sparse FILL chunk %u has the total size %u, not 16", i,
                            totalSize);
            }
            if (int r = pastLimit()) return r;
            uint8_t value[4];
            if (!stream.Read(value, 4))
                return Fail(target, 3946, "sparse FILL chunk %u is cut at the end of the item", i);
            const uint32_t pattern = blocks > 0 ? kTransferSize : rest * 512u;
            for (uint32_t at = 0; at < pattern; at += 4)
                std::memcpy(buffer + at, value, 4);
            for (uint64_t b = 0; b < blocks; ++b) {
                if (int rc = out.Write(buffer, kTransferSectors)) {
                    Diag("sparse: flash write failed Block %d Ln--%d\n", static_cast<int>(b), 3961);
                    return FailWrite(target, 3962, out.cursor, kTransferSectors, rc);
                }
                out.cursor += kTransferSectors;
            }
            if (rest > 0) {
                if (int rc = out.Write(buffer, rest)) {
                    Diag("sparse: flash write failed Ln--%d\n", 3975);
                    return FailWrite(target, 3978, out.cursor, rest, rc);
                }
                out.cursor += rest;
            }
        } else if (type == kChunkDontCare) {
            if (totalSize != kChunkHeaderSize) {
                Diag("sparse: bogus DONT CARE chunk\n");
                return Fail(target, 3993, "sparse DONT_CARE chunk %u has the total size %u, not 12",
                            i, totalSize);
            }
            if (int r = pastLimit()) return r;
            out.cursor += sectors;
        } else if (type == kChunkCrc32) {
            // The checksum of the expanded data; it writes nothing.
            uint8_t crc[4];
            if (totalSize != kChunkHeaderSize + 4 || !stream.Read(crc, 4))
                return Fail(target, 3996, "sparse CRC32 chunk %u is malformed", i);
        } else {
            Diag("sparse: unknown chunk ID %x\n", type);
            // Ending here would leave the chunks behind it unwritten.
            return Fail(target, 3997, "sparse chunk %u has the unknown type 0x%x", i, type);
        }
    }
    if (blocksSeen != totalBlocks)
        return Fail(target, 3998, "sparse header says %u blocks, its chunks hold %llu", totalBlocks,
                    static_cast<unsigned long long>(blocksSeen));
    Diag("sparse:\r\n");
    return 0;
}

int BurnSparse(void* device, void* image, void* item, const Decoder64Table* decoder,
               uint32_t firstSector, const CardDeviceTable* card, SparseTarget* target) {
    return BurnSparseBuffered(device, image, item, decoder, firstSector, card, kSparseStreamBuffer,
                              target);
}

} // namespace vorlane::sarnet
