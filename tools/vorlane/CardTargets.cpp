/*
 * Decides, before a burn or restore, whether each selected card target may be written, using stat,
 * realpath and the Linux sysfs tree. CheckCardTargets walks the selection once. A plain file is
 * refused when it is the image (matched by device and inode) or lies under the work directory, and
 * otherwise needs confirm() unless it sits directly in VORLANE_CARDS_DIR. A block device is
 * refused when it is a loop device over the image, or when diskOf() finds that it is the disk
 * under the image or the work directory. The first refusal or failed confirmation ends the walk
 * with its exit status.
 */
#include "CardTargets.h"

#include "VorlanePlatform.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace vorlane::cli {
namespace {

// Returns the absolute path with every symlink resolved, or an empty string on any failure.
// Callers treat empty as unknown: inside() then returns false and equality tests fail.
std::string realPath(const std::string& path) {
    char resolved[PATH_MAX];
    return realpath(path.c_str(), resolved) ? std::string(resolved) : std::string();
}

// `path` is `dir` or lies below it (both resolved).
bool inside(const std::string& path, const std::string& dir) {
    if (path.empty() || dir.empty()) return false;
    if (path == dir) return true;
    // The separator is added so that "/work2" is not taken as lying inside "/work".
    std::string prefix = dir.back() == '/' ? dir : dir + "/";
    return path.compare(0, prefix.size(), prefix) == 0;
}

// Returns only the first line, or an empty string when the file cannot be opened. That suits sysfs
// attributes that exist only for some devices.
std::string readLine(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// The kernel name of the disk that holds device `dev` (a partition's parent).
std::string diskOf(dev_t dev) {
    // /sys/dev/block/MAJOR:MINOR is a symlink into the sysfs device tree, and its resolved path
    // ends in the kernel name, for example ".../block/sda/sda1".
    std::string sys =
        realPath("/sys/dev/block/" + std::to_string(major(dev)) + ":" + std::to_string(minor(dev)));
    if (sys.empty()) return std::string();
    size_t slash = sys.rfind('/');
    std::string name = sys.substr(slash + 1);
    // Only partitions have a "partition" attribute, so for sda1 the name of the parent directory,
    // sda, is returned instead.
    if (access((sys + "/partition").c_str(), F_OK) == 0) {
        std::string parent = sys.substr(0, slash);
        name = parent.substr(parent.rfind('/') + 1);
    }
    return name;
}

// Asks on the terminal, as for a disk; 0 when confirmed.
int confirm(char letter, const std::string& path, const char* what, bool yes) {
    // With --yes nothing is asked and the target counts as confirmed.
    if (yes) return 0;
    if (!isatty(0)) {
        std::fprintf(stderr, "vorlane: %c: %s is %s; confirm on a terminal or pass --yes\n", letter,
                     path.c_str(), what);
        return 2;
    }
    std::fprintf(stderr,
                 "Everything in %s (%s) will be overwritten.\nType %s to go on: ", path.c_str(),
                 what, path.c_str());
    // End of input from fgets leaves an empty answer, which never equals a non-empty path, so it
    // counts as a refusal.
    char answer[PATH_MAX] = "";
    if (!std::fgets(answer, sizeof answer, stdin)) answer[0] = 0;
    // Strips the line ending so that the typed text can be compared with the path exactly.
    answer[std::strcspn(answer, "\r\n")] = 0;
    if (path != answer) {
        std::fprintf(stderr, "vorlane: not confirmed; nothing written\n");
        return 1;
    }
    return 0;
}

} // namespace

int CheckCardTargets(const std::vector<engine::DriveRecord>& selected, const std::string& image,
                     bool yes) {
    struct stat imageStat = {};
    // During a restore the image is empty, so haveImage is false and every image check below is
    // skipped.
    bool haveImage = !image.empty() && stat(image.c_str(), &imageStat) == 0;
    std::string imageReal = haveImage ? realPath(image) : std::string();
    char work[VORLANE_MAX_PATH] = "";
    VpWorkDir(work, sizeof work);
    std::string workReal = realPath(work);
    struct stat workStat = {};
    bool haveWork = stat(work, &workStat) == 0;
    const char* cardsEnv = std::getenv("VORLANE_CARDS_DIR");
    // When the variable is unset or empty, cardsReal stays empty and every plain-file target has
    // to be confirmed.
    std::string cardsReal = cardsEnv && *cardsEnv ? realPath(cardsEnv) : std::string();

    auto refuse = [](char letter, const std::string& path, const char* why) {
        std::fprintf(stderr, "vorlane: %c: %s %s; it is never written as a card\n", letter,
                     path.c_str(), why);
        return 2;
    };
    for (const engine::DriveRecord& r : selected) {
        struct stat st;
        // A target that cannot be stat'ed is passed over here and left to the burn itself.
        if (stat(r.device.c_str(), &st) != 0) continue; // the burn reports a vanished card
        if (!r.blockDevice) {
            std::string real = realPath(r.device);
            // Device and inode are compared so that the image is caught even through another name,
            // a symlink or a hard link.
            if (haveImage && st.st_dev == imageStat.st_dev && st.st_ino == imageStat.st_ino)
                return refuse(r.letter, r.device, "is the image file");
            if (inside(real, workReal))
                return refuse(r.letter, r.device, "is a file of the work directory");
            // Only the file's own directory counts, so a file in a subdirectory of the cards
            // directory still needs confirmation.
            std::string dir = real.substr(0, real.rfind('/'));
            if (cardsReal.empty() || dir != cardsReal) {
                if (int c = confirm(r.letter, r.device, "a file outside the cards directory", yes))
                    return c;
            }
            continue;
        }
        // The device path is resolved first, so /dev/disk/by-id links yield the kernel name, such
        // as sdb, that sysfs and diskOf() use.
        std::string name = realPath(r.device);
        name = name.substr(name.rfind('/') + 1);
        // A loop device over the image file.
        std::string backing = readLine("/sys/block/" + name + "/loop/backing_file");
        if (haveImage && !backing.empty()) {
            struct stat b;
            if (stat(backing.c_str(), &b) == 0 && b.st_dev == imageStat.st_dev &&
                b.st_ino == imageStat.st_ino)
                return refuse(r.letter, r.device, "is a loop device over the image file");
        }
        // The disk that stores the image or the work files would be
        // unmounted and overwritten under them.
        if (haveImage && diskOf(imageStat.st_dev) == name)
            return refuse(r.letter, r.device, ("holds the image " + imageReal).c_str());
        // haveWork is false when the work directory cannot be stat'ed, and this check is then
        // skipped.
        if (haveWork && diskOf(workStat.st_dev) == name)
            return refuse(r.letter, r.device, ("holds the work directory " + workReal).c_str());
    }
    // Reached only when no selected card was refused or left unconfirmed.
    return 0;
}

} // namespace vorlane::cli
