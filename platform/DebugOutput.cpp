// Debugger output, code page, message boxes, last error, sleeps and ticks.
#include "VorlanePlatform.h"

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// One lock guards the hook and its context together, so a message never reaches one hook with
// another hook's context. It also serializes the terminal echo, so lines from different threads do
// not interleave.
std::mutex g_debugLock;
VpDebugHook g_debugHook = nullptr;
void* g_debugContext = nullptr;

std::mutex g_boxLock;
VpMessageBoxHandler g_boxHandler = nullptr;
void* g_boxContext = nullptr;

bool startsWith(const char* text, const char* prefix) {
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

} // namespace

extern "C" {

// The hook and its context are copied under the lock, and the hook is called after the lock is
// released. Because std::mutex is not recursive, a hook that logs again or calls VpSetDebugHook
// would deadlock if the lock were still held. The echo to stderr happens only when VORLANE_DEBUG
// is exactly "1".
void OutputDebugStringA(const char* text) {
    if (!text) return;
    VpDebugHook hook;
    void* context;
    {
        std::lock_guard<std::mutex> lock(g_debugLock);
        hook = g_debugHook;
        context = g_debugContext;
        const char* env = std::getenv("VORLANE_DEBUG");
        if (env && std::strcmp(env, "1") == 0) {
            // One message per line on the terminal, also for texts without a line break.
            size_t length = std::strlen(text);
            std::fputs(text, stderr);
            // An empty text still prints a bare line break, so every call shows up as one line.
            if (length == 0 || text[length - 1] != '\n') std::fputc('\n', stderr);
        }
    }
    if (hook) hook(text, context);
}

void VpSetDebugHook(VpDebugHook hook, void* context) {
    std::lock_guard<std::mutex> lock(g_debugLock);
    g_debugHook = hook;
    g_debugContext = context;
}

// Output longer than bufferSize - 1 characters is cut off by vsnprintf. For example, with a
// bufferSize of 8, "%d" of 123456789 becomes "1234567".
void VpDebugPrintf(size_t bufferSize, const char* format, ...) {
    if (bufferSize == 0 || !format) return;
    std::vector<char> buffer(bufferSize);
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer.data(), bufferSize, format, args);
    va_end(args);
    OutputDebugStringA(buffer.data());
}

// VORLANE_CODEPAGE wins and is read as decimal; a value that is not a number gives 0. Otherwise
// only the first non-empty variable of LC_ALL, LC_MESSAGES and LANG decides. For example,
// LC_ALL=en_US with LANG=zh_CN gives 1252.
unsigned GetACP(void) {
    const char* forced = std::getenv("VORLANE_CODEPAGE");
    if (forced && *forced) return static_cast<unsigned>(std::strtoul(forced, nullptr, 10));
    const char* names[] = {"LC_ALL", "LC_MESSAGES", "LANG"};
    for (const char* name : names) {
        const char* value = std::getenv(name);
        if (!value || !*value) continue;
        if (startsWith(value, "zh_CN") || startsWith(value, "zh_SG")) return 936;
        if (startsWith(value, "zh_TW") || startsWith(value, "zh_HK") || startsWith(value, "zh_MO"))
            return 950;
        return 1252;
    }
    return 1252;
}

void VpSetMessageBoxHandler(VpMessageBoxHandler handler, void* context) {
    std::lock_guard<std::mutex> lock(g_boxLock);
    g_boxHandler = handler;
    g_boxContext = context;
}

// The handler is copied under the lock and called outside it, with null texts passed as "".
// Without a handler the text goes to stderr and IDOK is returned, whatever buttons `type` asks
// for.
int MessageBoxA(HWND owner, const char* text, const char* caption, unsigned type) {
    VpMessageBoxHandler handler;
    void* context;
    {
        std::lock_guard<std::mutex> lock(g_boxLock);
        handler = g_boxHandler;
        context = g_boxContext;
    }
    if (handler) return handler(owner, text ? text : "", caption ? caption : "", type, context);
    std::fprintf(stderr, "%s: %s\n", caption ? caption : "", text ? text : "");
    return IDOK;
}

// Error codes here are errno values, so they are kept per thread, like errno.
unsigned GetLastError(void) {
    return static_cast<unsigned>(errno);
}

void SetLastError(unsigned error) {
    errno = static_cast<int>(error);
}

void Sleep(unsigned milliseconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

// The 32-bit count wraps after about 49.7 days. Differences taken by unsigned subtraction stay
// right across the wrap. steady_clock is not moved by changes to the wall clock.
uint32_t GetTickCount(void) {
    using namespace std::chrono;
    return static_cast<uint32_t>(
        duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

void VpDispatchThreadMessages(void) {}

} // extern "C"
