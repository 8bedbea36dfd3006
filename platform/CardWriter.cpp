// Write-behind for one open card. The card tool writes in 64 KiB calls; a
// card (or the kernel's copy into a card file) is fastest with large
// writes while the next bytes are being read. Consecutive calls are copied
// into one of two 2 MiB buffers; a full buffer (or the next call at
// another offset, a read, a flush) hands it to the card's writer thread,
// which writes it with one call: through O_DIRECT on a block device when
// it is aligned, through the page cache otherwise. Buffers are written in
// the order they were filled, so a later write over the same sectors wins.
//
// The sector digests for the read-back record are computed as the bytes
// are gathered; the writer hands them to the record and counts the bytes
// only after the write, so both describe what reached the device. A failed write is narrowed down
// to its first failing block and kept: every later call returns it, nothing more is written, and
// the card's failure names that sector.
#include "CardWriter.h"

#include "CardIdentity.h"
#include "CardRecord.h"
#include "VorlanePlatform.h"

#include <fcntl.h>
#include <linux/falloc.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace vorlane::platform {
namespace {

struct Failure {
    int error = 0;
    uint64_t offset = 0;
};
std::mutex g_failuresLock;
Failure g_failures[26];

Failure* failureOf(char letter) { // with g_failuresLock held
    return letter >= 'A' && letter <= 'Z' ? &g_failures[letter - 'A'] : nullptr;
}

// Exactly `length` bytes at `offset`; 0, or the errno and the offset of the
// call that failed.
int putAll(int fd, const unsigned char* p, size_t length, uint64_t offset, uint64_t* failedAt) {
    while (length > 0) {
        ssize_t n = pwrite(fd, p, length, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            *failedAt = offset;
            return n < 0 ? errno : EIO;
        }
        p += n;
        offset += static_cast<uint64_t>(n);
        length -= static_cast<size_t>(n);
    }
    return 0;
}

bool allZero(const unsigned char* p, size_t length) {
    uint64_t any = 0;
    size_t i = 0;
    for (; i + 64 <= length; i += 64) { // stops at the first block with data
        for (size_t k = 0; k < 64; k += 8) {
            uint64_t word;
            std::memcpy(&word, p + i + k, 8);
            any |= word;
        }
        if (any) return false;
    }
    for (; i < length; ++i)
        any |= p[i];
    return any == 0;
}

} // namespace

void NoteWriteFailure(char letter, int error, uint64_t offset) {
    std::lock_guard<std::mutex> lock(g_failuresLock);
    Failure* f = failureOf(letter);
    if (f && f->error == 0) *f = {error ? error : EIO, offset};
}

void ClearWriteFailure(char letter) {
    std::lock_guard<std::mutex> lock(g_failuresLock);
    if (Failure* f = failureOf(letter)) *f = {};
}

int WriteFailure(char letter, uint64_t* offset) {
    std::lock_guard<std::mutex> lock(g_failuresLock);
    const Failure* f = failureOf(letter);
    if (offset) *offset = f && f->error ? f->offset : 0;
    return f ? f->error : 0;
}

CardWriter::CardWriter(char letter, int fd, int directFd, unsigned blockSize)
    : m_letter(letter), m_fd(fd), m_directFd(directFd), m_blockSize(blockSize ? blockSize : 512),
      m_recording(VpVerifyActive(letter) != 0) {}

CardWriter::~CardWriter() {
    Drain();
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_stop = true;
    }
    m_work.notify_all();
    if (m_thread.joinable()) m_thread.join();
    for (Buffer& b : m_storage)
        std::free(b.data);
}

int CardWriter::Write(uint64_t offset, const void* data, size_t length) {
    const auto* p = static_cast<const unsigned char*>(data);
    std::unique_lock<std::mutex> lock(m_lock);
    if (m_storage.empty()) {
        std::vector<Buffer> storage(kBuffers);
        for (Buffer& b : storage) {
            void* memory = nullptr;
            if (posix_memalign(&memory, 4096, kBufferBytes) != 0) {
                for (Buffer& allocated : storage)
                    std::free(allocated.data);
                return ENOMEM; // nothing taken; a later call tries again
            }
            b.data = static_cast<unsigned char*>(memory);
            if (m_recording) b.digests.resize(kBufferBytes / 512);
        }
        try {
            m_thread = std::thread([this] { Run(); });
        } catch (const std::system_error&) {
            for (Buffer& allocated : storage)
                std::free(allocated.data);
            return EAGAIN;
        }
        m_storage = std::move(storage);
        for (Buffer& b : m_storage)
            m_free.push_back(&b);
    }
    while (length > 0 && m_error == 0) {
        if (m_filling &&
            (m_filling->offset + m_filling->length != offset || m_filling->length == kBufferBytes))
            Submit(lock);
        if (!m_filling) {
            m_ready.wait(lock, [this] { return !m_free.empty() || m_error != 0; });
            if (m_error) break;
            m_filling = m_free.back();
            m_free.pop_back();
            m_filling->offset = offset;
            m_filling->length = 0;
            m_filling->digested = 0;
        }
        size_t take = std::min(length, kBufferBytes - m_filling->length);
        // The copy runs with the lock held; the writer only takes the lock
        // between buffers, so it is never kept waiting for long.
        std::memcpy(m_filling->data + m_filling->length, p, take);
        m_filling->length += take;
        Digest(*m_filling);
        p += take;
        offset += take;
        length -= take;
    }
    return m_error;
}

// The digests of the buffer's whole sectors gathered since the last call
// (a buffer that starts inside a sector is left to the writer).
void CardWriter::Digest(Buffer& b) {
    if (!m_recording || b.offset % 512 != 0) return;
    const size_t whole = b.length / 512;
    if (whole > b.digested) {
        SectorDigests(b.data + b.digested * 512, whole - b.digested, b.digests.data() + b.digested);
        b.digested = whole;
    }
}

// Called with the lock held.
void CardWriter::Submit(std::unique_lock<std::mutex>&) {
    if (!m_filling) return;
    if (m_filling->length == 0)
        m_free.push_back(m_filling);
    else
        m_queue.push_back(m_filling);
    m_filling = nullptr;
    m_work.notify_one();
}

int CardWriter::Drain() {
    std::unique_lock<std::mutex> lock(m_lock);
    Submit(lock);
    m_ready.wait(lock, [this] { return m_queue.empty() && !m_busy; });
    return m_error;
}

void CardWriter::Run() {
    std::unique_lock<std::mutex> lock(m_lock);
    for (;;) {
        m_work.wait(lock, [this] { return m_stop || !m_queue.empty(); });
        if (m_queue.empty()) return; // stopping, nothing left
        Buffer* b = m_queue.front();
        m_queue.pop_front();
        m_busy = true;
        const bool failed = m_error != 0;
        lock.unlock();

        uint64_t failedAt = 0;
        int error = failed ? 0 : Put(*b, &failedAt);
        if (!failed && error == 0) {
            VpCardCountWritten(m_letter, b->length); // for the production record
            // The one place where the bytes of every writer reach the
            // read-back record; the buffered descriptor serves the rest of
            // a partly written sector.
            RecordCardWrite(m_letter, m_fd, b->offset, b->data, b->length, b->digests.data(),
                            b->digested);
        } else if (error) {
            RecordCardWriteError(m_letter, failedAt, error);
            NoteWriteFailure(m_letter, error, failedAt);
        }

        lock.lock();
        if (error && m_error == 0) m_error = error;
        m_free.push_back(b);
        m_busy = false;
        m_ready.notify_all();
    }
}

// A gathered buffer of zeros (cleared partition heads, empty blocks of a
// plain file-system item) is cleared on the card without sending the zeros:
// BLKZEROOUT on a block device (the kernel writes zeros where the device has
// no command for it), a zeroed range or a hole in a card file. False where
// neither works: the buffer is written.
bool CardWriter::Zero(const Buffer& b) {
    if (!m_zeroWorks || b.length < kZeroMinimum || b.offset % m_blockSize != 0 ||
        b.length % m_blockSize != 0 || !allZero(b.data, b.length))
        return false;
    if (m_directFd >= 0) { // a block device
        uint64_t range[2] = {b.offset, b.length};
        if (ioctl(m_fd, BLKZEROOUT, range) == 0) return true;
    } else if (fallocate(m_fd, FALLOC_FL_ZERO_RANGE | FALLOC_FL_KEEP_SIZE,
                         static_cast<off_t>(b.offset), static_cast<off_t>(b.length)) == 0 ||
               fallocate(m_fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                         static_cast<off_t>(b.offset), static_cast<off_t>(b.length)) == 0) {
        return true;
    }
    m_zeroWorks = false; // not again for this handle: plain writes
    return false;
}

int CardWriter::Put(const Buffer& b, uint64_t* failedAt) {
    if (Zero(b)) return 0;
    const bool aligned =
        m_directFd >= 0 && b.offset % m_blockSize == 0 && b.length % m_blockSize == 0;
    const int fd = aligned ? m_directFd : m_fd;
    int error = putAll(fd, b.data, b.length, b.offset, failedAt);
    return error ? Narrow(b, *failedAt, error, failedAt) : 0;
}

// A large write failed from `from` on: the blocks from there are written
// one by one until one fails, so that the card's failure names the sector
// the device refused, not the start of the gathered write. When none fails
// now, the first error stands at `from`.
int CardWriter::Narrow(const Buffer& b, uint64_t from, int error, uint64_t* failedAt) {
    *failedAt = from;
    const uint64_t end = b.offset + b.length;
    uint64_t at = from;
    while (at < end) {
        uint64_t next = std::min<uint64_t>(end, (at / m_blockSize + 1) * m_blockSize);
        const bool aligned = m_directFd >= 0 && at % m_blockSize == 0 && next - at == m_blockSize;
        uint64_t where = 0;
        int e = putAll(aligned ? m_directFd : m_fd, b.data + (at - b.offset),
                       static_cast<size_t>(next - at), at, &where);
        if (e) {
            *failedAt = where;
            return e;
        }
        at = next;
    }
    return error;
}

} // namespace vorlane::platform
