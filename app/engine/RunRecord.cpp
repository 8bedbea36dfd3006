/*
 * Keeps a production record for each card through a record table that Annalix.so provides. Open
 * loads that table and fixes the station name and record URL; until it succeeds, every other call
 * returns at once. BeginRun sets the run's kind, image and tool versions and starts the image
 * digest. CardStarted notes a card's start and identity, and CardEnded joins all of these into one
 * CardRecord and writes it. Digests are computed on their own low-priority threads and reused
 * through an in-memory key and a small file cache. Close joins those threads before it closes the
 * table.
 */
#include "RunRecord.h"

#include "BurnEngine.h"
#include "CardIdentity.h"
#include "EngineLog.h"
#include "PluginCenter.h"
#include "VorlanePlatform.h"

#include <dlfcn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <vector>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace vorlane::engine {
namespace {

const char kFile[] = "RunRecord";

// Wall-clock time, used for the record's timestamps; CardEnded takes durations from steady_clock
// instead.
int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Reads `key` from the OPTION section of option.cfg in the work directory. The result is empty
// when the path is too long or the key is absent.
std::string optionValue(const char* key) {
    char path[VORLANE_MAX_PATH];
    if (VpWorkPath(path, sizeof path, "option.cfg") != 0) return "";
    char value[1024] = "";
    GetPrivateProfileStringA("OPTION", key, "", value, sizeof value, path);
    return value;
}

// Digests of images seen before, in the work directory: an image burned
// again (the usual case at a station) is not read and hashed once more.
// An entry holds the file's identity and its change time: any write to the
// file changes its ctime, which no tool can set back, so an entry never
// stands for other bytes than the ones hashed.
const char kDigestCache[] = "image-digests.txt";
// The cache file keeps at most this many lines, with the newest appended last.
constexpr size_t kDigestCacheEntries = 32;
std::mutex g_digestCacheLock;

// Device, inode, size, mtime and ctime (with nanoseconds), separated by spaces, for example "2049
// 131 4096 10.5 12.7".
std::string digestKey(const struct stat& st) {
    return std::to_string(st.st_dev) + " " + std::to_string(st.st_ino) + " " +
           std::to_string(st.st_size) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
           std::to_string(st.st_mtim.tv_nsec) + " " + std::to_string(st.st_ctim.tv_sec) + "." +
           std::to_string(st.st_ctim.tv_nsec);
}

// A missing file gives an empty list, and blank lines are dropped. There is no locking here: both
// callers hold g_digestCacheLock.
std::vector<std::string> readDigestCache() {
    std::vector<std::string> lines;
    char path[VORLANE_MAX_PATH];
    if (VpWorkPath(path, sizeof path, kDigestCache) != 0) return lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) lines.push_back(line);
    return lines;
}

// The cached digest of the file `st` describes, or "".
std::string cachedDigest(const struct stat& st) {
    std::lock_guard<std::mutex> guard(g_digestCacheLock);
    const std::string key = digestKey(st) + " ";
    // A line counts only when it starts with the key and has exactly 64 more characters, the hex
    // digest, so a cut-off line is ignored.
    for (const std::string& line : readDigestCache())
        if (line.compare(0, key.size(), key) == 0 && line.size() == key.size() + 64)
            return line.substr(key.size());
    return "";
}

// Drops any line with the same key, appends the new one and keeps the last 32. The file is written
// to a .tmp file and renamed over the cache, so a reader sees the old file or the new one, never
// half of one.
void rememberDigest(const struct stat& st, const std::string& sha256) {
    std::lock_guard<std::mutex> guard(g_digestCacheLock);
    const std::string key = digestKey(st) + " ";
    std::vector<std::string> lines = readDigestCache();
    lines.erase(
        std::remove_if(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.compare(0, key.size(), key) == 0; }),
        lines.end());
    lines.push_back(key + sha256);
    // Example: 33 lines erase the first one, the oldest.
    if (lines.size() > kDigestCacheEntries)
        lines.erase(lines.begin(), lines.end() - kDigestCacheEntries);
    char path[VORLANE_MAX_PATH];
    if (VpWorkPath(path, sizeof path, kDigestCache) != 0) return;
    const std::string temporary = std::string(path) + ".tmp";
    {
        std::ofstream out(temporary, std::ios::trunc);
        for (const std::string& l : lines)
            out << l << "\n";
        // A failed flush may leave the temporary file incomplete, so it is removed and the old
        // cache stays.
        if (!out.flush()) {
            unlink(temporary.c_str());
            return;
        }
    }
    if (rename(temporary.c_str(), path) != 0) unlink(temporary.c_str());
}

// Any mode other than the three named ones is recorded as "restore".
const char* kindName(int mode) {
    switch (mode) {
    case BurnModeProduct:
        return "product";
    case BurnModeStartup:
        return "startup";
    case BurnModeKey:
        return "key";
    default:
        return "restore";
    }
}

} // namespace

RunRecord::~RunRecord() {
    Close();
}

// Calling Open again after it succeeded does nothing. It returns kRecordNotOpen when the library,
// GetInterface or the table is missing; dlerror is reported only when the library did not load.
int RunRecord::Open() {
    if (m_table) return 0;
    char path[VORLANE_MAX_PATH];
    void* library = nullptr;
    if (VpModulePath(path, sizeof path, "Annalix.so") == 0)
        library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    auto get =
        library ? reinterpret_cast<AnnalixGetInterfaceFn>(dlsym(library, "GetInterface")) : nullptr;
    auto table = static_cast<const AnnalixTable*>(get ? get(VORLANE_RECORD_TABLE) : nullptr);
    if (!table) {
        EngineLog(LOG_LEVEL_ERROR, kFile, __LINE__, "RunRecord::Open",
                  "Annalix.so not loaded (%s): no production record is kept",
                  library ? "no record table" : dlerror());
        return kRecordNotOpen;
    }
    // The station comes from the "station" option, else from the host name. Passing size - 1 to
    // gethostname keeps a terminating zero in the zero-filled buffer.
    m_station = optionValue("station");
    if (m_station.empty()) {
        char host[256] = "";
        if (gethostname(host, sizeof host - 1) == 0) m_station = host;
    }
    // A non-empty VORLANE_RECORD environment variable takes precedence over the "record" option.
    const char* env = std::getenv("VORLANE_RECORD");
    std::string url = env && *env ? env : optionValue("record");
    char db[VORLANE_MAX_PATH];
    if (VpWorkPath(db, sizeof db, "record.db") != 0) return kRecordOpenFailed;
    int r = table->Open(db, url.c_str());
    if (r != 0) {
        EngineLog(LOG_LEVEL_ERROR, kFile, __LINE__, "RunRecord::Open",
                  "record %s cannot be opened (code %d): no production record is kept", db, r);
        return r;
    }
    // m_table is set only after the table opened, so a failed Open leaves every other method
    // returning early.
    m_table = table;
    m_lineUrl = url;
    return 0;
}

void RunRecord::Close() {
    if (!m_table) return;
    // The digest threads call into the table, so they are joined before it is closed.
    for (std::thread& t : m_digestThreads)
        t.join();
    m_digestThreads.clear();
    // A short last try for the line; what is left goes with the next start.
    m_table->Close(2000);
    m_table = nullptr;
}

void RunRecord::BeginRun(const std::string& imagePath, int mode, const VorlaneCardFunTable* lib) {
    if (!m_table) return;
    std::lock_guard<std::mutex> guard(m_lock);
    m_cards.clear();
    m_kind = kindName(mode);
    // A restore run carries no image path, so it gets no tool version and no digest.
    m_imagePath = mode == BurnModeRestore ? std::string() : imagePath;
    // The card tool the library loaded from the image ("card.scj").
    m_toolVersion.clear();
    char tool[VORLANE_MAX_PATH];
    if (!m_imagePath.empty() && VpWorkPath(tool, sizeof tool, "card.scj") == 0) {
        // RTLD_NOLOAD finds card.scj only if it is already loaded and never loads it. dlclose
        // drops the extra reference this call took.
        if (void* loaded = dlopen(tool, RTLD_NOW | RTLD_NOLOAD)) {
            auto name = reinterpret_cast<GetPlugInNameFn>(dlsym(loaded, "GetPlugInName"));
            auto version = reinterpret_cast<GetPlugInVersionFn>(dlsym(loaded, "GetPlugInVersion"));
            if (name && version)
                m_toolVersion = std::string(name()) + " " + std::to_string(version());
            dlclose(loaded);
        }
    }
    // Example: "name 3; VorlaneCardFun 12".
    if (lib && lib->GetVersion)
        m_toolVersion += (m_toolVersion.empty() ? "" : "; ") + std::string("VorlaneCardFun ") +
                         std::to_string(lib->GetVersion());
    // The image's digest, once per image: computed beside the first cards
    // (or since the image was chosen) and awaited only when a card's record
    // is written.
    if (m_imagePath.empty()) {
        // A ready future with an empty digest, so CardEnded never waits in a restore run.
        std::promise<ImageDigest> none;
        none.set_value(ImageDigest{});
        m_runDigest = none.get_future().share();
    } else {
        // Returns the future ImageChosen already started when the same file is chosen again.
        m_runDigest = Digest(m_imagePath);
    }
}

void RunRecord::ImageChosen(const std::string& imagePath) {
    if (!m_table || imagePath.empty()) return;
    std::lock_guard<std::mutex> guard(m_lock);
    // Starts the digest as soon as the image is chosen; BeginRun then finds it in m_cached.
    Digest(imagePath);
}

// Both callers hold m_lock. The key is the path plus size and mtime, or only the path when stat
// fails. The same key with a valid future returns that future without starting a thread.
std::shared_future<ImageDigest> RunRecord::Digest(const std::string& imagePath) {
    struct stat st;
    std::string key = imagePath;
    if (stat(imagePath.c_str(), &st) == 0)
        key += "|" + std::to_string(st.st_size) + "|" + std::to_string(st.st_mtim.tv_sec) + "." +
               std::to_string(st.st_mtim.tv_nsec);
    if (key == m_cachedKey && m_cached.valid()) return m_cached;
    // Its own thread, so that choosing another image never waits for the
    // digest of the previous one.
    std::promise<ImageDigest> promise;
    m_cached = promise.get_future().share();
    m_cachedKey = key;
    const AnnalixTable* table = m_table;
    // The thread captures the table pointer and its own copy of the path, not `this`.
    m_digestThreads.emplace_back([table, imagePath, promise = std::move(promise)]() mutable {
        // The digest is needed only when the first card ends: it gives way
        // to the cards' threads instead of taking a core from them.
        setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), 19);
        ImageDigest d;
        struct stat before;
        // Only a regular file is looked up in, or added to, the file cache.
        const bool known = stat(imagePath.c_str(), &before) == 0 && S_ISREG(before.st_mode);
        if (known) {
            d.sha256 = cachedDigest(before);
            d.size = static_cast<uint64_t>(before.st_size);
        }
        if (d.sha256.empty()) {
            char hex[65] = "";
            // On failure sha256 stays empty and the record carries no digest.
            if (table->DigestFile(imagePath.c_str(), hex, &d.size) == 0) d.sha256 = hex;
            // Remembered only when the file did not change while it was read.
            struct stat after;
            // The key is taken before and after reading; any difference means the bytes hashed may
            // not be the file's bytes, so nothing is cached.
            if (!d.sha256.empty() && known && stat(imagePath.c_str(), &after) == 0 &&
                digestKey(after) == digestKey(before))
                rememberDigest(before, d.sha256);
        }
        // The value is set on every path, so a get() on this future never blocks forever.
        promise.set_value(d);
    });
    return m_cached;
}

void RunRecord::CardStarted(char letter) {
    if (!m_table) return;
    // The counter restarts, so bytesWritten in the record covers only this card.
    VpCardResetBytesWritten(letter);
    Card card;
    card.startedMs = nowMs();
    card.started = std::chrono::steady_clock::now();
    // The identity is read before m_lock is taken; if it fails here, CardEnded tries again.
    card.identified = VpCardIdentity(letter, &card.identity) == 0;
    std::lock_guard<std::mutex> guard(m_lock);
    // A second start for the same letter replaces the earlier entry.
    m_cards[letter] = card;
}

void RunRecord::CardEnded(const DriveRecord& drive, int code) {
    if (!m_table) return;
    Card card;
    std::string imagePath, kind, toolVersion;
    std::shared_future<ImageDigest> digest;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        auto it = m_cards.find(drive.letter);
        if (it != m_cards.end()) card = it->second;
        imagePath = m_imagePath;
        kind = m_kind;
        toolVersion = m_toolVersion;
        digest = m_runDigest;
    }
    // Blocks until the digest thread has finished. With no BeginRun the future is invalid and the
    // digest stays empty.
    ImageDigest image = digest.valid() ? digest.get() : ImageDigest{};
    VpCardIdentityInfo id = card.identity;
    // When both identity reads fail, every identity field is zero and the text fields become null.
    if (!card.identified && VpCardIdentity(drive.letter, &id) != 0) std::memset(&id, 0, sizeof id);
    auto text = [](const char* v) -> const char* { return v[0] ? v : nullptr; };
    bool done = drive.state == DriveState::Done;
    CardRecord r;
    std::memset(&r, 0, sizeof r);
    r.size = sizeof r;
    r.endedMs = nowMs();
    // A card with no recorded start gets its end time as its start and a duration of 0.
    r.startedMs = card.startedMs ? card.startedMs : r.endedMs;
    r.durationMs = card.startedMs ? std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - card.started)
                                        .count()
                                  : 0;
    r.station = m_station.c_str();
    r.letter = drive.letter;
    r.device = id.device[0] ? id.device : drive.device.c_str();
    r.readerSerial = text(id.readerSerial);
    r.readerPath = text(id.readerPath);
    r.cardCid = text(id.cid);
    r.cardSerial = text(id.serial);
    r.cardManfid = text(id.manfid);
    r.cardOemid = text(id.oemid);
    r.cardName = text(id.name);
    r.cardDate = text(id.date);
    // Fallback example: capacityMB 7580 << 20 = 7,948,206,080 bytes.
    r.capacityBytes = id.sizeBytes ? id.sizeBytes : static_cast<uint64_t>(drive.capacityMB) << 20;
    r.kind = kind.c_str();
    r.imagePath = imagePath.empty() ? nullptr : imagePath.c_str();
    r.imageSize = image.size;
    r.imageSha256 = image.sha256.empty() ? nullptr : image.sha256.c_str();
    r.toolVersion = toolVersion.c_str();
    r.result = done ? "done" : "failed";
    // A failure reported with code 0 is recorded as CardMessageFailed, so only a card that
    // finished has code 0.
    r.code = done ? 0 : (code != 0 ? code : CardMessageFailed);
    r.reason = done ? "" : drive.failReason.c_str();
    r.bytesWritten = VpCardBytesWritten(drive.letter);
    char verifyText[512];
    // verifyText is used only when VpVerifyResult returns true.
    r.verify = VpVerifyResult(drive.letter, verifyText, sizeof verifyText) ? verifyText : nullptr;
    // A failed write is only logged; the card's own result is not changed.
    int w = m_table->Write(&r);
    if (w != 0)
        EngineLog(LOG_LEVEL_ERROR, kFile, __LINE__, "RunRecord::CardEnded",
                  "%c: the card's record was not written (code %d)", drive.letter, w);
}

bool RunRecord::TodayCounts(RecordCounts* counts) const {
    if (!m_table || !counts) return false;
    time_t now = std::time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    // Counts since local midnight today for this station. tm_isdst = -1 lets mktime decide whether
    // daylight time applies.
    local.tm_hour = local.tm_min = local.tm_sec = 0;
    local.tm_isdst = -1;
    RecordFilter f;
    std::memset(&f, 0, sizeof f);
    f.size = sizeof f;
    f.sinceMs = static_cast<int64_t>(std::mktime(&local)) * 1000;
    f.station = m_station.c_str();
    return m_table->Counts(&f, counts) == 0;
}

} // namespace vorlane::engine
