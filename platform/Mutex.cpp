// Named mutexes: recursive, process-wide by name. "BurnCard" doubles as the
// single-instance marker through an exclusive flock.
#include "VorlanePlatform.h"

#include <sys/file.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace {

// owner and depth make the lock recursive, and depth 0 means free. handles counts open handles of
// a name and changes only under g_namesLock. lockFile holds the instance flock while a handle of
// the instance name is open.
struct NamedMutex {
    std::mutex lock;
    std::condition_variable released;
    std::thread::id owner;
    unsigned depth = 0;
    int handles = 0;
    int lockFile = -1;
};

struct MutexHandle {
    uint32_t magic = 0x4D555458; // "MUTX"
    std::string name;
    std::shared_ptr<NamedMutex> mutex;
};

// g_namesLock guards g_names and every handles count. Entries are never erased, so a name opened
// again later gets the same NamedMutex.
std::mutex g_namesLock;
std::map<std::string, std::shared_ptr<NamedMutex>> g_names;

const char kInstanceName[] = "BurnCard";

// One program per work directory: the work files (the card tool "card.scj",
// the scripts, the tables) are shared by whoever uses that directory, so the
// lock lives there too, whatever user or session runs the program.
std::string instanceLockPath() {
    char path[VORLANE_MAX_PATH];
    if (VpWorkPath(path, sizeof path, "VorlaneCard.lock") != 0) return std::string();
    return path;
}

// The owning thread re-entering only raises depth. Other threads wait on released until depth
// returns to 0.
bool acquireOwnership(NamedMutex& m, unsigned milliseconds) {
    std::unique_lock<std::mutex> lock(m.lock);
    auto self = std::this_thread::get_id();
    if (m.depth > 0 && m.owner == self) {
        ++m.depth;
        return true;
    }
    auto free = [&] { return m.depth == 0; };
    // INFINITE waits with no limit. Any other value is a timeout, so 0 returns false at once if
    // another thread owns the lock.
    if (milliseconds == INFINITE) {
        m.released.wait(lock, free);
    } else if (!m.released.wait_for(lock, std::chrono::milliseconds(milliseconds), free)) {
        return false;
    }
    m.owner = self;
    m.depth = 1;
    return true;
}

MutexHandle* asMutex(void* handle) {
    auto* h = static_cast<MutexHandle*>(handle);
    // Rejects null and pointers without the mutex magic, so the callers return failure instead of
    // touching them.
    return (h && h->magic == 0x4D555458) ? h : nullptr;
}

} // namespace

extern "C" {

void* CreateMutexA(void* /*attributes*/, int initialOwner, const char* name) {
    auto* handle = new MutexHandle;
    bool existed = false;
    if (name && *name) {
        std::lock_guard<std::mutex> lock(g_namesLock);
        auto& slot = g_names[name];
        if (!slot) slot = std::make_shared<NamedMutex>();
        // The name already exists when another handle in this process has it open.
        existed = slot->handles > 0;
        // Only the first handle in this process takes the flock. The lock holds as long as the
        // descriptor stays open.
        if (!existed && std::string(name) == kInstanceName && slot->lockFile < 0) {
            std::string lockPath = instanceLockPath();
            int fd =
                lockPath.empty() ? -1 : open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
            // When the path is empty or the open fails, fd is -1 and no flock is taken, so existed
            // stays false.
            if (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) != 0) {
                close(fd);
                existed = true; // another process holds the marker
            } else {
                slot->lockFile = fd;
            }
        }
        ++slot->handles;
        handle->name = name;
        handle->mutex = slot;
    } else {
        // An unnamed mutex is private to its handle and never enters g_names.
        handle->mutex = std::make_shared<NamedMutex>();
        handle->mutex->handles = 1;
    }
    // Blocks until free when another thread owns the named mutex.
    if (initialOwner) acquireOwnership(*handle->mutex, INFINITE);
    // errno serves as the last error read by GetLastError.
    errno = existed ? static_cast<int>(ERROR_ALREADY_EXISTS) : 0;
    return handle;
}

unsigned WaitForSingleObject(void* handle, unsigned milliseconds) {
    MutexHandle* h = asMutex(handle);
    if (!h) return 0xFFFFFFFFu; // WAIT_FAILED
    return acquireOwnership(*h->mutex, milliseconds) ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
}

int ReleaseMutex(void* handle) {
    MutexHandle* h = asMutex(handle);
    if (!h) return 0;
    NamedMutex& m = *h->mutex;
    std::lock_guard<std::mutex> lock(m.lock);
    // Only the owning thread may release; anyone else gets 0 and the depth is unchanged.
    if (m.depth == 0 || m.owner != std::this_thread::get_id()) return 0;
    if (--m.depth == 0) {
        m.owner = std::thread::id();
        m.released.notify_all();
    }
    return 1;
}

int CloseHandle(void* handle) {
    MutexHandle* h = asMutex(handle);
    if (!h) return 0;
    if (!h->name.empty()) {
        std::lock_guard<std::mutex> lock(g_namesLock);
        // The last handle's close releases the instance flock by closing its descriptor. Ownership
        // held by the closing thread is not released here.
        if (--h->mutex->handles == 0 && h->mutex->lockFile >= 0) {
            close(h->mutex->lockFile);
            h->mutex->lockFile = -1;
        }
    }
    h->magic = 0;
    delete h;
    return 1;
}

} // extern "C"
