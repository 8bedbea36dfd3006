// Write-behind for one open card: consecutive writes are gathered into
// large aligned buffers that a writer thread puts on the card while the
// caller reads and checks the next bytes of the image (CardWriter.cpp).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace vorlane::platform {

class CardWriter {
  public:
    // `fd` takes every write; `directFd` (or -1) takes the writes whose
    // offset and length are multiples of `blockSize` (O_DIRECT).
    CardWriter(char letter, int fd, int directFd, unsigned blockSize);
    ~CardWriter(); // drains; the caller closes the descriptors
    CardWriter(const CardWriter&) = delete;
    CardWriter& operator=(const CardWriter&) = delete;

    // Takes the bytes (copied) and returns 0, or the error of an earlier
    // write: once a write has failed, nothing more is written.
    int Write(uint64_t offset, const void* data, size_t length);
    // Waits until everything taken is on the descriptors; 0 or the error.
    int Drain();

    static constexpr size_t kBufferBytes = 2u << 20;
    static constexpr int kBuffers = 2; // one filling, one being written
    static constexpr size_t kZeroMinimum = 64u << 10;

  private:
    struct Buffer {
        unsigned char* data = nullptr;
        uint64_t offset = 0;
        size_t length = 0;
        // Sector digests for the read-back record, computed as the bytes
        // are gathered (by the caller, who has time while the writer writes)
        std::vector<uint32_t> digests;
        size_t digested = 0; // sectors from the buffer's start
    };
    void Digest(Buffer& b);
    void Submit(std::unique_lock<std::mutex>& lock);
    void Run();
    int Put(const Buffer& b, uint64_t* failedAt);
    bool Zero(const Buffer& b);
    int Narrow(const Buffer& b, uint64_t from, int error, uint64_t* failedAt);

    const char m_letter;
    const int m_fd;
    const int m_directFd;
    const unsigned m_blockSize;
    mutable std::mutex m_lock;
    std::condition_variable m_work;  // the thread waits for a buffer
    std::condition_variable m_ready; // the caller waits for a free buffer or the drain
    std::vector<Buffer> m_storage;
    std::vector<Buffer*> m_free;
    std::deque<Buffer*> m_queue;
    Buffer* m_filling = nullptr;
    bool m_busy = false;
    bool m_stop = false;
    bool m_zeroWorks = true; // writer thread only
    const bool m_recording;  // the card's read-back record is active
    int m_error = 0;         // the first failed write's errno (its offset: NoteWriteFailure)
    std::thread m_thread;
};

// The first failed write of drive `letter` since it was last opened for
// writing, kept after its handle is closed (for the failing card's reason).
void NoteWriteFailure(char letter, int error, uint64_t offset);
void ClearWriteFailure(char letter);
int WriteFailure(char letter, uint64_t* offset);

} // namespace vorlane::platform
