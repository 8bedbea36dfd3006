// Annalix: the production record component. Keeps the state of one open
// record (the local file and, for a line, its server and the sender thread)
// and exports the AnnalixTable.
#include "Export.h"
#include "PluginExports.h"
#include "LineServer.h"
#include "LocalStore.h"
#include "RecordTables.h"
#include "Sha256.h"
#include "Summary.h"
#include "VorlanePlatform.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace vorlane::record {
namespace {

// Connect time-out in seconds, used by the sender thread and by Report for its own send and query
// on the line server.
constexpr int kConnectSeconds = 3;
constexpr unsigned kRetryMs = 10000; // between tries while the server is away
// Rows per round trip: SendOnce reads at most this many unsent rows and upserts them in one server
// transaction. It marks them sent before reading the next batch.
constexpr size_t kBatch = 200;

// Builds a random version 4 UUID as 36 lowercase hex characters with dashes. It becomes the record
// id when the caller gives none.
std::string newUuid() {
    uint8_t b[16] = {};
    size_t got = 0;
    // getrandom may return fewer bytes than asked, so it loops until all 16 are filled. An error
    // or a zero return stops early, and the fallback below then overwrites the whole first 16
    // bytes.
    while (got < sizeof b) {
        ssize_t n = getrandom(b + got, sizeof b - got, 0);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    if (got < sizeof b) {
        // No kernel randomness: time and address still keep ids apart.
        uint64_t t =
            static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
        std::memcpy(b, &t, 8);
        uintptr_t p = reinterpret_cast<uintptr_t>(&got) ^ static_cast<uintptr_t>(getpid());
        std::memcpy(b + 8, &p, sizeof p < 8 ? sizeof p : 8);
    }
    // Example: a random 0xAB in b[6] becomes 0x4B, and 0xFF in b[8] becomes 0xBF.
    b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40); // version 4
    b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80); // RFC 4122 variant
    // 32 hex digits, 4 dashes and the terminator need 37 bytes, so 40 is enough.
    char text[40];
    std::snprintf(text, sizeof text,
                  "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0],
                  b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
                  b[14], b[15]);
    return text;
}

// The open record. The sender thread owns the line connection; Send and
// Report borrow it under m_lineLock.
class Record {
  public:
    // A program that ends without Close still stops the sender first.
    ~Record() { Close(0); }

    // If the record is already open, this returns 0 and keeps the current file and line even when
    // other arguments are given. The sender thread starts only when a line URL is given; without
    // one, Send and Pending report nothing to send.
    int Open(const char* databasePath, const char* lineUrl) {
        std::lock_guard<std::mutex> guard(m_openLock);
        if (m_local.IsOpen()) return 0;
        if (!databasePath || !*databasePath) return kRecordBadArgument;
        int r = m_local.Open(databasePath);
        if (r != 0) return r;
        if (lineUrl && *lineUrl) {
            m_line = std::make_unique<LineServer>(lineUrl);
            // Close leaves m_stop true, so it is cleared before a reopened record starts a new
            // sender.
            m_stop = false;
            m_sender = std::thread([this] { SenderLoop(); });
        }
        return 0;
    }

    // The caller's record must carry size equal to sizeof(CardRecord). An empty id is filled in
    // place with a new UUID, so the caller sees the id that was stored.
    int Write(CardRecord* record) {
        if (!record || record->size != sizeof(CardRecord)) return kRecordBadArgument;
        if (!m_local.IsOpen()) return kRecordNotOpen;
        if (!record->id[0]) std::snprintf(record->id, sizeof record->id, "%s", newUuid().c_str());
        int r = m_local.Insert(FromCardRecord(*record));
        // A record whose id is already in the file is skipped by the store yet returns 0, so it
        // still wakes the sender.
        if (r == 0) Wake();
        return r;
    }

    // Keeps sending until nothing is unsent or the deadline passes. Each SendOnce gets
    // timeoutMs/1000 whole seconds to connect: 2500 ms gives 2, and 0 is raised to 1 by Connect.
    int Send(unsigned timeoutMs) {
        if (!m_local.IsOpen()) return kRecordNotOpen;
        if (!m_line) return 0;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            int r = SendOnce(static_cast<int>(timeoutMs / 1000));
            if (r != 0) return r;
            // Records written by another thread during SendOnce are counted here, so the loop goes
            // round again for them. A failed count (-1) also keeps looping until the deadline.
            if (m_local.CountUnsent() == 0) return 0;
            if (std::chrono::steady_clock::now() >= deadline) return kRecordLineUnreachable;
        }
    }

    // Always returns 0. The order matters: the sender is told to stop and joined first, then the
    // last Send runs. Only then is the line connection dropped under m_lineLock, so no Send or
    // Report on another thread is still using it.
    int Close(unsigned timeoutMs) {
        std::lock_guard<std::mutex> guard(m_openLock);
        if (m_sender.joinable()) {
            {
                std::lock_guard<std::mutex> g(m_wakeLock);
                // m_stop is set under m_wakeLock so the sender, which checks it under that lock,
                // cannot miss the notify between its check and its wait.
                m_stop = true;
            }
            m_wake.notify_all();
            m_sender.join();
            // One last try for what the run left behind; the rest stays
            // in the file and goes with the next start.
            if (timeoutMs) Send(timeoutMs);
        }
        {
            std::lock_guard<std::mutex> g(m_lineLock);
            m_line.reset();
        }
        m_local.Close();
        return 0;
    }

    // Reads from the line server only when the filter asks for it and a line is configured.
    // Otherwise, or when the line fails, it reads the local file. filter->useLine is written back
    // as 1 or 0 to show which source was used, and out is called once with the whole text.
    int Report(RecordFilter* filter, int format, RecordTextFn out, void* context) {
        if (!filter || filter->size != sizeof(RecordFilter) || !out) return kRecordBadArgument;
        if (!m_local.IsOpen()) return kRecordNotOpen;
        std::vector<Row> rows;
        std::string source = "this station's record file";
        bool fromLine = false;
        if (filter->useLine && m_line) {
            // The line shows every station, including what this one has
            // not sent yet.
            int sent = SendOnce(kConnectSeconds);
            // The lock is taken only after SendOnce returns, because SendOnce takes m_lineLock
            // itself and std::mutex is not recursive.
            std::lock_guard<std::mutex> g(m_lineLock);
            if (sent != kRecordLineUnreachable && m_line->Connect(kConnectSeconds) == 0 &&
                m_line->Select(*filter, rows) == 0) {
                fromLine = true;
                source = "the line server";
            } else {
                // A failed Select may have appended some rows, so they are dropped before the
                // local file is read.
                rows.clear();
                source = "this station's record file; the line server cannot be reached";
            }
        }
        if (!fromLine) {
            int r = m_local.Select(*filter, rows);
            if (r != 0) return r;
        }
        filter->useLine = fromLine ? 1 : 0;
        // Any format other than RecordCsv or RecordJson gives the summary text, which names the
        // source.
        std::string text = format == RecordCsv    ? CsvText(rows)
                           : format == RecordJson ? JsonText(rows)
                                                  : SummaryText(rows, source);
        out(text.c_str(), context);
        return 0;
    }

    // Reads only the local file. When it is not open, the store's Select returns kRecordNotOpen.
    int Counts(const RecordFilter* filter, RecordCounts* counts) {
        if (!filter || filter->size != sizeof(RecordFilter) || !counts) return kRecordBadArgument;
        std::vector<Row> rows;
        int r = m_local.Select(*filter, rows);
        if (r != 0) return r;
        *counts = CountRows(rows);
        return 0;
    }

    // Returns -1 when the file is not open and 0 when no line is configured. Otherwise it returns
    // the number of records still unsent, or -1 if counting fails.
    int Pending() {
        if (!m_local.IsOpen()) return -1;
        return m_line ? m_local.CountUnsent() : 0;
    }

  private:
    // m_woken is set under m_wakeLock so the sender, which clears it under that lock before each
    // pass, sees a write made during its pass and runs again.
    void Wake() {
        {
            std::lock_guard<std::mutex> g(m_wakeLock);
            m_woken = true;
        }
        m_wake.notify_all();
    }

    // Sends every unsent record in batches; 0 when none is left.
    int SendOnce(int connectSeconds) {
        // SendOnce is the only sending path for the sender, Send and Report, and holding
        // m_lineLock for the whole drain stops two of them sending the same batch at once.
        std::lock_guard<std::mutex> g(m_lineLock);
        if (!m_line) return 0;
        for (;;) {
            std::vector<Row> rows;
            int r = m_local.Unsent(kBatch, rows);
            if (r != 0) return r;
            if (rows.empty()) return 0;
            r = m_line->Connect(connectSeconds);
            if (r == 0) r = m_line->Upsert(rows);
            // A connect or upsert failure returns before marking, so those rows stay unsent and
            // are read again on the next try.
            if (r != 0) return r;
            // Marked after the server committed: a mark lost to a crash
            // only means the record is sent again, and stored once.
            std::vector<std::string> ids;
            for (const Row& row : rows)
                ids.push_back(row.value[ColId]);
            r = m_local.MarkSent(ids);
            if (r != 0) return r;
        }
    }

    // Runs on m_sender from Open until Close sets m_stop.
    void SenderLoop() {
        std::unique_lock<std::mutex> lock(m_wakeLock);
        for (;;) {
            if (m_stop) return;
            // Cleared before the pass, not after, so a Write that arrives while SendOnce runs
            // leaves it true and the wait below returns at once.
            m_woken = false;
            // m_wakeLock is released during the send so Write's Wake and Close are not blocked by
            // a slow server.
            lock.unlock();
            int r = SendOnce(kConnectSeconds);
            lock.lock();
            if (m_stop) return;
            // After a clean drain it sleeps until a write or Close. After a failure it retries
            // after kRetryMs (10 s), and only Close cuts that wait short.
            if (r == 0)
                m_wake.wait(lock, [this] { return m_stop || m_woken; });
            else
                m_wake.wait_for(lock, std::chrono::milliseconds(kRetryMs),
                                [this] { return m_stop; });
        }
    }

    // m_openLock serialises Open and Close. m_lineLock guards m_line and its connection, and
    // m_wakeLock guards m_stop and m_woken.
    std::mutex m_openLock;
    LocalStore m_local;
    std::mutex m_lineLock;
    std::unique_ptr<LineServer> m_line;
    std::thread m_sender;
    std::mutex m_wakeLock;
    std::condition_variable m_wake;
    bool m_stop = false;
    bool m_woken = false;
};

// One record per process, built on first use. Its destructor runs at program exit and calls
// Close(0), which stops the sender without a last send.
Record& record() {
    static Record r;
    return r;
}

int Open(const char* databasePath, const char* lineUrl) {
    return record().Open(databasePath, lineUrl);
}
int Write(CardRecord* r) {
    return record().Write(r);
}
int Send(unsigned timeoutMs) {
    return record().Send(timeoutMs);
}
int Close(unsigned timeoutMs) {
    return record().Close(timeoutMs);
}
int Report(RecordFilter* filter, int format, RecordTextFn out, void* context) {
    return record().Report(filter, format, out, context);
}
int Counts(const RecordFilter* filter, RecordCounts* counts) {
    return record().Counts(filter, counts);
}

// Computes the SHA-256 of a file, read in 1 MiB chunks. hex65 must hold 65 bytes (64 hex digits
// and the terminator), and size gets the byte count when not null. An open or read failure gives
// kRecordImageUnreadable.
int DigestFile(const char* path, char* hex65, uint64_t* size) {
    if (!path || !hex65) return kRecordBadArgument;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return kRecordImageUnreadable;
    Sha256 sha;
    std::vector<uint8_t> buffer(1 << 20);
    uint64_t total = 0;
    for (;;) {
        ssize_t n = read(fd, buffer.data(), buffer.size());
        // A read interrupted by a signal is retried instead of failing the digest.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            close(fd);
            return kRecordImageUnreadable;
        }
        if (n == 0) break;
        sha.Update(buffer.data(), static_cast<size_t>(n));
        total += static_cast<uint64_t>(n);
    }
    close(fd);
    std::snprintf(hex65, 65, "%s", sha.HexDigest().c_str());
    if (size) *size = total;
    return 0;
}

int Pending() {
    return record().Pending();
}

const AnnalixTable kTable = {Open, Write, Send, Close, Report, Counts, DigestFile, Pending};

} // namespace
} // namespace vorlane::record

VORLANE_SERVICE_EXPORTS("Annalix", VORLANE_RECORD_TABLE, 100, vorlane::record::kTable)
