// Module directory (components) and work directory (configuration and work files).
#include "VorlanePlatform.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// `size` counts the terminator, so a 10-character path needs 11. When the text is too long, the
// buffer is left as an empty string, so the caller never sees a partial path.
int copyOut(const std::string& text, char* buffer, size_t size) {
    if (!buffer || size == 0) return EINVAL;
    if (text.size() + 1 > size) {
        buffer[0] = '\0';
        return ENAMETOOLONG;
    }
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    return 0;
}

// A lone "/" is kept, so "/a//" becomes "/a" but "/" stays "/".
std::string stripSlash(std::string dir) {
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    return dir;
}

#ifndef VORLANE_MODULE_FROM_BIN
#define VORLANE_MODULE_FROM_BIN "../lib/vorlanecard"
#endif

// readlink does not terminate its output, hence the one byte held back and the terminator set by
// hand. When the link cannot be read, the current directory "." is used; "/prog" yields "/".
std::string exeDir() {
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return ".";
    exe[n] = '\0';
    std::string path(exe);
    size_t slash = path.rfind('/');
    return slash == 0 ? "/" : path.substr(0, slash);
}

bool isDir(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A build tree's module directory holds the marker CMake writes there.
bool inBuildTree(const std::string& dir) {
    return access((dir + "/vorlane-build-tree").c_str(), F_OK) == 0;
}

// The first match wins, in this order: VORLANE_MODULE_DIR, the program's own folder when it holds
// the build-tree marker, the installed folder relative to bin/ made canonical by realpath (so
// "/usr/bin/../lib/vorlanecard" becomes "/usr/lib/vorlanecard"), and last the program's folder.
std::string moduleDir() {
    const char* forced = std::getenv("VORLANE_MODULE_DIR");
    if (forced && *forced) return stripSlash(forced);
    std::string dir = exeDir();
    if (inBuildTree(dir)) return dir;
    // Installed: the programs in bin/, the components in their own folder
    // (/proc/self/exe is already the real path, links resolved).
    std::string installed = dir + "/" + VORLANE_MODULE_FROM_BIN;
    if (isDir(installed)) {
        char real[4096];
        if (realpath(installed.c_str(), real)) return real;
    }
    return dir;
}

// True when `dir` exists and belongs to this user: root started with another
// user's HOME (sudo -E, a service without a home) must not write there.
// A directory still to be created counts by its nearest existing parent.
bool ownedByMe(const char* dir) {
    if (!dir || !*dir || std::strcmp(dir, "/") == 0) return false;
    std::string path = stripSlash(dir);
    struct stat st;
    while (stat(path.c_str(), &st) != 0) {
        size_t slash = path.rfind('/');
        // Walking up stops at a parent of "/" or at a path with no slash. A missing top-level
        // folder such as "/newdir" therefore counts as not owned.
        if (slash == std::string::npos || slash == 0) return false;
        path.erase(slash);
    }
    return st.st_uid == geteuid();
}

// Each prefix is created in turn; "/a/b/c" tries "/a", then "/a/b", then "/a/b/c". EEXIST is
// ignored, so parts that already exist are passed over, and the mode 0755 is further narrowed by
// the umask.
bool makeDirs(const std::string& dir) {
    std::string partial;
    size_t pos = 0;
    while (pos != std::string::npos) {
        pos = dir.find('/', pos + 1);
        partial = dir.substr(0, pos);
        if (partial.empty()) continue;
        if (mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
    return true;
}

bool copyFile(const std::string& from, const std::string& to) {
    FILE* in = std::fopen(from.c_str(), "rb");
    if (!in) return false;
    // The process id in the temporary name keeps parallel copies apart. The target name only ever
    // appears through link(), so the target is never seen half written.
    std::string temp = to + ".tmp" + std::to_string(getpid());
    FILE* out = std::fopen(temp.c_str(), "wb");
    if (!out) {
        std::fclose(in);
        return false;
    }
    char block[8192];
    size_t n;
    bool ok = true;
    while ((n = std::fread(block, 1, sizeof block, in)) > 0)
        if (std::fwrite(block, 1, n, out) != n) ok = false;
    std::fclose(in);
    if (std::fclose(out) != 0) ok = false;
    // link() keeps a copy made by a parallel process instead of replacing it.
    if (ok && link(temp.c_str(), to.c_str()) != 0 && errno != EEXIST) ok = false;
    // After link() the temporary file is a second name for the same file, so it is removed whether
    // or not the link succeeded.
    unlink(temp.c_str());
    return ok;
}

// The first match wins, in this order: VORLANE_HOME, a writable build-tree module folder,
// XDG_DATA_HOME, then HOME. As root, the last two count only when root owns them, otherwise
// /var/lib/vorlanecard is used. A non-root user with neither variable set falls back to the home
// directory from the password database, or to /tmp.
std::string workDir() {
    std::string dir;
    const char* home = std::getenv("VORLANE_HOME");
    std::string module = moduleDir();
    const char* data = std::getenv("XDG_DATA_HOME");
    const char* user = std::getenv("HOME");
    bool root = geteuid() == 0;
    if (home && *home) {
        dir = stripSlash(home);
    } else if (inBuildTree(module) && access(module.c_str(), W_OK) == 0) {
        dir = module;
    } else if (data && *data && (!root || ownedByMe(data))) {
        dir = stripSlash(data) + "/vorlanecard";
    } else if (user && *user && (!root || ownedByMe(user))) {
        dir = stripSlash(user) + "/.local/share/vorlanecard";
    } else if (root) {
        dir = "/var/lib/vorlanecard";
    } else {
        const struct passwd* pw = getpwuid(geteuid());
        dir = std::string(pw && pw->pw_dir ? pw->pw_dir : "/tmp") + "/.local/share/vorlanecard";
    }
    makeDirs(dir);
    // The shipped files are copied only where none exists yet, so a user's edits are kept. The
    // copy is skipped when the work folder is the module folder, where it would copy each file
    // onto itself.
    if (dir != module) {
        for (const char* shipped : {"config.cfg", "log.ini"}) {
            std::string target = dir + "/" + shipped;
            if (access(target.c_str(), F_OK) != 0) copyFile(module + "/" + shipped, target);
        }
    }
    return dir;
}

} // namespace

extern "C" {

int VpModuleDir(char* buffer, size_t size) {
    return copyOut(moduleDir(), buffer, size);
}

int VpWorkDir(char* buffer, size_t size) {
    return copyOut(workDir(), buffer, size);
}

int VpJoinPath(char* buffer, size_t size, const char* dir, const char* name) {
    if (!dir || !name) return EINVAL;
    std::string joined(dir);
    // A slash is added only when it is missing; an empty `dir` gives "/name".
    if (joined.empty() || joined.back() != '/') joined += '/';
    joined += name;
    return copyOut(joined, buffer, size);
}

// The work folder is worked out anew on each call, including creating the folders and copying the
// shipped files.
int VpWorkPath(char* buffer, size_t size, const char* name) {
    return VpJoinPath(buffer, size, workDir().c_str(), name);
}

int VpModulePath(char* buffer, size_t size, const char* name) {
    return VpJoinPath(buffer, size, moduleDir().c_str(), name);
}

int VpEnterWorkDir(void) {
    return chdir(workDir().c_str()) == 0 ? 0 : errno;
}

} // extern "C"
