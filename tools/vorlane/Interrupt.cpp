/*
 * Handles SIGINT and SIGTERM in two stages and, separately, the work directory's loop.txt.
 * BlockInterrupts must run before any other thread starts, because sigwait in the watcher thread
 * only receives signals that are blocked in every thread. g_signal keeps the first signal: it
 * triggers the `first` callback, and any later signal runs `atOnce` and exits. LoopFile writes a
 * cycle count and keeps the old contents for Restore.
 */
#include "Interrupt.h"

#include "VorlanePlatform.h"

#include <signal.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <thread>

namespace vorlane::cli {
namespace {

// Stays 0 until the first SIGINT or SIGTERM, and after that always holds that first signal.
std::atomic<int> g_signal{0};

sigset_t interruptSet() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

} // namespace

void BlockInterrupts() {
    sigset_t set = interruptSet();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void WatchInterrupts(std::function<void()> first, std::function<void()> atOnce) {
    std::thread([first = std::move(first), atOnce = std::move(atOnce)] {
        sigset_t set = interruptSet();
        for (;;) {
            int signal = 0;
            // A failed wait is simply retried.
            if (sigwait(&set, &signal) != 0) continue;
            int expected = 0;
            // Only the first signal moves g_signal away from 0. A later signal fails the exchange,
            // which leaves the stored first signal in expected.
            if (g_signal.compare_exchange_strong(expected, signal)) {
                std::fprintf(stderr,
                             "\nvorlane: interrupted: no further card is started; the cards being "
                             "written finish (interrupt again to stop at once)\n");
                if (first) first();
                continue;
            }
            std::fprintf(stderr, "\nvorlane: stopped at once; cards being written are incomplete "
                                 "and carry no magic block\n");
            if (atOnce) atOnce();
            std::fflush(stdout); // what was reported so far reaches a redirected output
            // The status is 128 plus the first signal, not the second; SIGINT (2) gives 130. _exit
            // runs no destructors or atexit handlers, so anything that must be undone has to
            // happen in atOnce.
            _exit(128 + expected);
        }
    }).detach();
}

int InterruptSignal() {
    return g_signal.load();
}

void ClearMagicBlocks(const std::string& letters) {
    static const char zeros[512] = {};
    for (char letter : letters) {
        char error[256] = "";
        VpCard* card = VpCardOpen(letter, 1, error, sizeof error);
        if (!card) continue;
        // Writes 512 zero bytes at byte offset 14 * 512 = 7168. A card that cannot be opened is
        // skipped silently.
        VpCardWrite(card, 14 * 512, zeros, sizeof zeros);
        VpCardClose(card);
    }
}

bool LoopFile::Set(int cycles) {
    char path[VORLANE_MAX_PATH];
    if (VpWorkPath(path, sizeof path, "loop.txt") != 0) return false;
    m_path = path;
    std::ifstream in(m_path, std::ios::binary);
    // The old contents are read before the "w" open below truncates the file.
    m_existed = static_cast<bool>(in);
    if (m_existed)
        m_old.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    FILE* f = std::fopen(path, "w");
    if (!f) {
        std::fprintf(stderr, "vorlane: %s: %s\n", path, std::strerror(errno));
        return false;
    }
    // m_set is set only once the file has been opened and truncated, so Restore acts only on a
    // file this object has touched.
    m_set = true;
    std::fprintf(f, "%d\n", cycles);
    if (std::fclose(f) != 0) {
        std::fprintf(stderr, "vorlane: %s: %s\n", path, std::strerror(errno));
        Restore();
        return false;
    }
    return true;
}

void LoopFile::Restore() {
    // The mutex is shared by every LoopFile, and m_set is cleared under it, so a second Restore,
    // for example from the destructor, returns at once.
    static std::mutex once;
    std::lock_guard<std::mutex> lock(once);
    if (!m_set) return;
    m_set = false;
    if (!m_existed) {
        unlink(m_path.c_str());
        return;
    }
    // The user's own loop file comes back whole, in one rename.
    std::string temporary = m_path + ".restore";
    FILE* f = std::fopen(temporary.c_str(), "wb");
    bool ok = f && std::fwrite(m_old.data(), 1, m_old.size(), f) == m_old.size();
    if (f && std::fclose(f) != 0) ok = false;
    if (!ok || rename(temporary.c_str(), m_path.c_str()) != 0) {
        unlink(temporary.c_str());
        std::fprintf(stderr, "vorlane: %s could not be restored\n", m_path.c_str());
    }
}

} // namespace vorlane::cli
