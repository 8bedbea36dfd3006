/*
 * Implements the rotating log file and the pruning of a log directory when a logger starts.
 * CFileOutput settles its directory, prefix and start stamp in the constructor and opens its first
 * file under its own lock. Each Write adds the new line to the bytes written so far and compares
 * the sum with the limit. When the line would not fit, OpenNextFile opens the next file first,
 * then WriteAll appends the line. Files are named prefix_stamp.log, then prefix_stamp_1.log,
 * prefix_stamp_2.log and so on, and each starts with a header whose length counts toward the
 * limit. PruneLogDirectory remembers the directories it has handled in a process-wide set, so each
 * is swept once.
 */
#include "FastLog.h"

#include "VorlanePlatform.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <set>
#include <vector>

namespace vorlane::tallyra {

namespace {

// Only describes the line layout in each file's header; it mirrors the format that
// CLayoutBase::Format builds.
constexpr const char* kLineFormat = "[mmdd hh:mm:ss.uuuu|threadid|file|line|function]msg";

// Null gives the empty string; longer text is cut to `limit` bytes.
std::string cut(const char* text, size_t limit) {
    std::string s = text ? text : "";
    if (s.size() > limit) s.resize(limit);
    return s;
}

std::string computerName() {
    char host[256] = {};
    // One byte is held back so the name ends with a NUL even when gethostname cuts it. On failure
    // the header shows an empty machine name, and the name is cut to 15 characters.
    if (gethostname(host, sizeof host - 1) != 0) return "";
    return cut(host, 15);
}

} // namespace

std::string DefaultLogDirectory() {
    char cwd[4096];
    // If the current directory cannot be read, the default path is relative.
    if (!getcwd(cwd, sizeof cwd)) return "log_directory";
    return std::string(cwd) + "/log_directory";
}

void PruneLogDirectory(const char* directory, int keepFiles, int keepDays) {
    static std::mutex lock;
    static std::set<std::string> pruned;
    // Null or empty means the default directory. The trailing slash makes "dir" and "dir/" one
    // entry of the set and lets file names be appended.
    std::string dir = directory && *directory ? directory : DefaultLogDirectory();
    if (dir.back() != '/') dir += '/';
    std::lock_guard<std::mutex> guard(lock);
    // The directory is marked before it is opened, so one that cannot be opened is not tried again
    // in this process.
    if (!pruned.insert(dir).second) return;
    DIR* d = opendir(dir.c_str());
    if (!d) return;
    std::vector<std::pair<time_t, std::string>> files; // (modified, name)
    while (struct dirent* e = readdir(d)) {
        std::string name = e->d_name;
        // At least one character must come before ".log", so a file named just ".log" stays.
        if (name.size() < 5 || name.compare(name.size() - 4, 4, ".log") != 0) continue;
        struct stat st;
        // lstat does not follow links, so only regular files are counted and deleted, never the
        // targets of links.
        if (lstat((dir + name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        files.emplace_back(st.st_mtime, name);
    }
    closedir(d);
    // Pairs sort by modification time, then by name.
    std::sort(files.begin(), files.end()); // oldest first
    // With keepDays 30 the limit is now minus 2,592,000 seconds; files modified before it are
    // deleted.
    const time_t limit = keepDays > 0 ? time(nullptr) - static_cast<time_t>(keepDays) * 86400 : 0;
    // With 205 files and keepFiles 200, excess is 5 and the five oldest are deleted; 200 files or
    // fewer give 0.
    size_t excess = keepFiles > 0 && files.size() > static_cast<size_t>(keepFiles)
                        ? files.size() - static_cast<size_t>(keepFiles)
                        : 0;
    // A file is deleted when it is one of the oldest `excess` files or older than the day limit; a
    // failed unlink is ignored.
    for (size_t i = 0; i < files.size(); ++i)
        if (i < excess || (keepDays > 0 && files[i].first < limit))
            unlink((dir + files[i].second).c_str());
}

CFileOutput::CFileOutput(const char* directory, const char* prefix, int32_t maxSize)
    : m_maxSize(maxSize) {
    // Directory and prefix are cut to 1023 bytes. An empty directory falls back to the default one
    // and an empty prefix to "log".
    m_directory = cut(directory, kLogTextSize - 1);
    if (m_directory.empty()) m_directory = DefaultLogDirectory();
    m_prefix = cut(prefix, kLogTextSize - 1);
    if (m_prefix.empty()) m_prefix = "log";
    // One level only: a missing parent makes the output silent.
    mkdir(m_directory.c_str(), 0755);
    if (m_directory.back() != '/') m_directory += '/';

    // The stamp of construction time, in the form YYYYMMDD_hhmmss, names every file of this
    // output, rotated ones included.
    time_t now = time(nullptr);
    struct tm local {};
    localtime_r(&now, &local);
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%04d%02d%02d_%02d%02d%02d", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    m_stamp = stamp;
    m_startTick = GetTickCount();

    // OpenNextFile expects m_lock to be held.
    std::lock_guard<std::mutex> lock(m_lock);
    OpenNextFile();
}

CFileOutput::~CFileOutput() {
    if (m_file >= 0) close(m_file);
    for (int fd : m_retired)
        close(fd);
}

// Loops until every byte is written: an interrupted call is retried and a short write continues
// with the rest.
void CFileOutput::WriteAll(int fd, const char* data, size_t length) {
    while (length > 0) {
        ssize_t n = write(fd, data, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return; // a failed write is not reported
        data += n;
        length -= static_cast<size_t>(n);
    }
}

void CFileOutput::OpenNextFile() {
    std::string name = m_directory + m_prefix + "_" + m_stamp;
    // m_opened counts the files opened so far. With prefix "app" and stamp S, the files are
    // app_S.log, then app_S_1.log and app_S_2.log.
    if (m_opened > 0) name += "_" + std::to_string(m_opened);
    name += ".log";
    // Opened for appending, never truncated: two loggers with the same
    // prefix started within one second share the file instead of wiping
    // each other's lines.
    int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    // On failure m_opened stays the same, so the next attempt reuses the name, and the current
    // file, if there is one, remains the one written.
    if (fd < 0) return; // silent; a later rotation tries again
    ++m_opened;
    if (m_file >= 0) {
        // Lines are written under m_lock, so no thread still writes to a
        // retired file: those retired by earlier rotations are closed now,
        // which keeps at most one of them open however fast files rotate.
        for (int old : m_retired)
            close(old);
        m_retired.clear();
        m_retired.push_back(m_file);
    }
    m_file = fd;

    time_t now = time(nullptr);
    struct tm t {};
    localtime_r(&now, &t);
    char header[512];
    int n = std::snprintf(header, sizeof header,
                          "Log file create at: %04d/%02d/%02d %02d:%02d:%02d\r\n"
                          "Running on machine: %s\r\n"
                          "Log line format: %s\r\n",
                          t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec,
                          computerName().c_str(), kLineFormat);
    if (n < 0) n = 0;
    // snprintf returns the length it wanted, so a header longer than the buffer is counted only as
    // the 511 bytes actually written.
    if (n >= static_cast<int>(sizeof header)) n = sizeof header - 1;
    WriteAll(fd, header, static_cast<size_t>(n));
    // The new file's count starts with its header, so the header uses part of the size limit.
    m_bytes = n;
}

int CFileOutput::Write(const char* line, int length) {
    // A null line or a negative length is dropped and reported as 0.
    if (!line || length < 0) return 0;
    std::lock_guard<std::mutex> lock(m_lock);
    // Rotation happens before a line that would pass the limit. With 40,000 bytes allowed, 39,900
    // written and a 150-byte line, the sum 40,050 exceeds the limit and the line starts a new
    // file. A line longer than the limit on its own opens a new file each time.
    if (m_maxSize < m_bytes + length) OpenNextFile();
    // Returns 2 only when no file has ever opened; after a failed rotation the old file keeps
    // receiving lines.
    if (m_file < 0) return 2;
    WriteAll(m_file, line, static_cast<size_t>(length));
    m_bytes += length;
    return 0;
}

} // namespace vorlane::tallyra
