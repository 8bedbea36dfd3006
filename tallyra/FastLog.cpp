/*
 * Turns log records into text lines and sends each line to a logger's outputs. CFastLog builds its
 * outputs once from its LogConfig, in the order rotating file, debugger output, shared combined
 * file, and its Write hands every line to each of them through Skip, Write and AfterWrite in that
 * order. Every combined output writes to one process-wide CFileOutput named "MAIN", which the
 * first such logger creates and g_combineLock guards. CLayoutBase::Format builds a
 * "[stamp|tid|tag|file|line|function]message" line in buffers owned by the calling thread.
 * CMessageBoxDebug shows level-5 lines in a message box.
 */
#include "FastLog.h"

#include "VorlanePlatform.h"

#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>

namespace vorlane::tallyra {

namespace {

constexpr int32_t kCombinedFileLimit = 0xA00000; // 10 MiB per "MAIN" file
// Used when the configured maxfilesize is zero or negative; it equals LogConfig's own default.
constexpr int32_t kDefaultMaxFileSize = 40000;

std::mutex g_combineLock;                // serialises every write to "MAIN"
std::unique_ptr<CFileOutput> g_combined; // created by the first combined logger

} // namespace

// ---- Outputs ---------------------------------------------------------------------

int CDbgviewOutput::Write(const char* line, int length) {
    // Null text or a non-positive length is dropped and reported as 0, the same as a written line.
    if (!line || length <= 0) return 0;
    // LogWrite hands raw bytes that need not end with a NUL.
    std::string text(line, static_cast<size_t>(length));
    OutputDebugStringA(text.c_str());
    return 0;
}

CCombineOutput::CCombineOutput(const char* rootDirectory) {
    std::lock_guard<std::mutex> lock(g_combineLock);
    // Only the first combined logger creates the shared file, so its rootDirectory decides where
    // every "MAIN" file goes and the directories of later loggers are ignored. The check runs
    // under the lock, so two loggers built at once cannot both create it.
    if (!g_combined) g_combined.reset(new CFileOutput(rootDirectory, "MAIN", kCombinedFileLimit));
}

int CCombineOutput::Write(const char* line, int length) {
    // The process-wide lock lets lines of different loggers reach the shared file one at a time;
    // CFileOutput also takes its own lock inside.
    std::lock_guard<std::mutex> lock(g_combineLock);
    // The shared file's result, 2 when no file is open, is dropped.
    if (g_combined) g_combined->Write(line, length);
    return 0;
}

// ---- Logger ------------------------------------------------------------------------

CFastLog::CFastLog(uintptr_t id, const LogConfig& config) : m_id(id), m_config(config) {
    // Pruning runs before any output opens its file, so the file this logger creates is never
    // among the ones deleted; a directory already pruned in this process is skipped.
    if (m_config.file || m_config.logmode == LogModeCombind)
        PruneLogDirectory(m_config.rootDirectory, m_config.keepfiles, m_config.keepdays);
    if (m_config.file) {
        // A limit of zero or less (a garbage "maxfilesize") would open a new
        // file for every line; it falls back to the default size.
        int32_t limit = m_config.maxfilesize > 0 ? m_config.maxfilesize : kDefaultMaxFileSize;
        m_outputs.emplace_back(new CFileOutput(m_config.rootDirectory, m_config.prefix, limit));
    }
    if (m_config.debugview) m_outputs.emplace_back(new CDbgviewOutput());
    if (m_config.logmode == LogModeCombind)
        m_outputs.emplace_back(new CCombineOutput(m_config.rootDirectory));
}

int CFastLog::Write(const char* line, int length) {
    for (auto& output : m_outputs) {
        // A nonzero Skip bypasses an output, and the base class never skips. AfterWrite receives
        // Write's result and its own result is ignored, as is any failure: Write always returns 0.
        if (output->Skip(line, length) != 0) continue;
        int result = output->Write(line, length);
        output->AfterWrite(result, line, length);
    }
    return 0;
}

// ---- Line formatter -------------------------------------------------------------------

namespace {

// Each thread formats into its own buffers, grown when a line needs more.
struct ThreadBuffers {
    char stamp[32]; // "mmdd hh:mm:ss.uuuu"
    std::vector<char> message;
    std::vector<char> line;
};
// Each thread has its own set, so concurrent Format calls never share a buffer; the returned line
// stays valid until the same thread formats again.
thread_local ThreadBuffers t_buffers;

// Grows only, so a buffer keeps the size of the longest line its thread has formatted.
void ensure(std::vector<char>& buffer, size_t size) {
    if (buffer.size() < size) buffer.resize(size);
}

} // namespace

const char* CLayoutBase::Format(const char* tag, const char* file, int line, const char* function,
                                const char* format, va_list args, int* length) {
    ThreadBuffers& b = t_buffers;
    // The kernel thread id from SYS_gettid, printed in the tid field.
    unsigned long tid = static_cast<unsigned long>(syscall(SYS_gettid));
    struct timeval tv {};
    gettimeofday(&tv, nullptr);
    struct tm t {};
    time_t seconds = tv.tv_sec;
    localtime_r(&seconds, &t);

    // The message is measured first, so that it is never cut.
    int needed = 0;
    if (format) {
        va_list measure;
        // The measuring call consumes a va_list, so it works on a copy and args stays usable for
        // the real call.
        va_copy(measure, args);
        needed = std::vsnprintf(nullptr, 0, format, measure);
        va_end(measure);
        // A negative result (an encoding error) leaves the message empty.
        if (needed < 0) needed = 0;
    }
    ensure(b.message, static_cast<size_t>(needed) + 1);
    // Without a format, or when the message measures zero bytes, the buffer holds the empty
    // string.
    b.message[0] = '\0';
    if (format && needed > 0) std::vsnprintf(b.message.data(), b.message.size(), format, args);

    // The last field is tv_usec divided by 1000 and padded to four digits: tv_usec 45,678 gives
    // "0045".
    std::snprintf(b.stamp, sizeof b.stamp, "%02d%02d %02d:%02d:%02d.%04d", t.tm_mon + 1, t.tm_mday,
                  t.tm_hour, t.tm_min, t.tm_sec, static_cast<int>(tv.tv_usec / 1000));

    static const char* const kLine = "[%s|%04lu|%s|%s|%05d|%s]%s\r\n";
    const char* tagText = tag ? tag : "";
    const char* fileText = file ? file : "";
    const char* functionText = function ? function : "";
    // The whole line is measured and the buffer grown before writing, so a long message is not cut
    // here either.
    int total = std::snprintf(nullptr, 0, kLine, b.stamp, tid, tagText, fileText, line,
                              functionText, b.message.data());
    if (total < 0) total = 0;
    ensure(b.line, static_cast<size_t>(total) + 1);
    std::snprintf(b.line.data(), b.line.size(), kLine, b.stamp, tid, tagText, fileText, line,
                  functionText, b.message.data());
    // The length excludes the terminating NUL, so outputs get exactly the line up to and including
    // its "\r\n".
    if (length) *length = total;
    return b.line.data();
}

// ---- Notifiers ---------------------------------------------------------------------------

CMessageBoxDebug::CMessageBoxDebug(uintptr_t id, const char* prefix)
    : CDebugBase(id), m_prefix(prefix ? prefix : "") {
    // The prefix is held to 1023 bytes, the text-setting limit that kLogTextSize sets.
    if (m_prefix.size() > kLogTextSize - 1) m_prefix.resize(kLogTextSize - 1);
}

int CMessageBoxDebug::Notify(int level, const char* line, int) {
    // Only level 5 shows a box; every other level is ignored.
    if (level != 5) return 0;
    std::string caption = "致命错误--" + m_prefix;
    // The box has no owner window and only an OK button; a null line shows empty text.
    MessageBoxA(nullptr, line ? line : "", caption.c_str(), MB_OK);
    return 0;
}

} // namespace vorlane::tallyra
