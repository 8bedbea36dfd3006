// Removable-disk discovery from /sys/block.
#include "DriveDiscovery.h"

#include <libmount/libmount.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <set>
#include <sstream>

namespace vorlane::platform {
namespace {

// Only the first line is read, and trailing spaces are trimmed, since sysfs values such as device
// models can be padded with them. A missing file gives an empty string.
std::string readSysfs(const std::string& path) {
    std::ifstream in(path);
    std::string value;
    std::getline(in, value);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\n'))
        value.pop_back();
    return value;
}

// A partition is the disk name followed by digits, with an optional 'p' before them. "/dev/sdb12"
// belongs to sdb, but "/dev/sdba" does not, and the disk's own node counts too.
bool isPartitionOf(const std::string& device, const std::string& disk) {
    // /dev/sdb1 of sdb, /dev/mmcblk0p1 of mmcblk0, /dev/loop3p1 of loop3.
    std::string base = "/dev/" + disk;
    if (device == base) return true;
    if (device.compare(0, base.size(), base) != 0) return false;
    std::string rest = device.substr(base.size());
    if (!rest.empty() && rest[0] == 'p') rest.erase(0, 1);
    return !rest.empty() && rest.find_first_not_of("0123456789") == std::string::npos;
}

struct Mount {
    std::string source, target, type;
};

// The mount table through libmount: mount points come unescaped ("My Card",
// not "My\\040Card"), in mount order.
std::vector<Mount> mounts() {
    std::vector<Mount> result;
    struct libmnt_table* table = mnt_new_table_from_file("/proc/self/mountinfo");
    if (!table) return result;
    struct libmnt_iter* iter = mnt_new_iter(MNT_ITER_FORWARD);
    struct libmnt_fs* fs = nullptr;
    while (iter && mnt_table_next_fs(table, iter, &fs) == 0) {
        const char* source = mnt_fs_get_source(fs);
        const char* target = mnt_fs_get_target(fs);
        const char* type = mnt_fs_get_fstype(fs);
        if (!source || !target) continue;
        result.push_back({source, target, type ? type : ""});
    }
    mnt_free_iter(iter);
    mnt_unref_table(table);
    return result;
}

// An eMMC's hardware boot partitions (mmcblk0boot0) and its replay-protected
// memory block (mmcblk0rpmb) are parts of the internal eMMC, not cards.
bool emmcHardwarePartition(const std::string& name) {
    if (name.compare(0, 6, "mmcblk") != 0) return false;
    size_t digits = name.find_first_not_of("0123456789", 6);
    if (digits == std::string::npos || digits == 6) return false;
    std::string rest = name.substr(digits);
    return rest == "rpmb" || (rest.compare(0, 4, "boot") == 0 && rest.size() > 4 &&
                              rest.find_first_not_of("0123456789", 4) == std::string::npos);
}

} // namespace

bool IsCardCandidateName(const std::string& name) {
    return !emmcHardwarePartition(name);
}

namespace {

// Names are matched by prefix, so any name that starts with "md" or "sr" is skipped. Loop devices
// pass only when VORLANE_ALLOW_LOOP is exactly "1".
bool skippedKind(const std::string& name) {
    if (emmcHardwarePartition(name)) return true;
    static const char* prefixes[] = {"loop", "ram", "zram", "dm-", "md", "sr", "nbd"};
    for (const char* p : prefixes)
        if (name.compare(0, std::strlen(p), p) == 0) {
            if (std::strcmp(p, "loop") == 0) {
                const char* allow = std::getenv("VORLANE_ALLOW_LOOP");
                return !(allow && std::strcmp(allow, "1") == 0);
            }
            return true;
        }
    return false;
}

// A disk with a removable flag of 0 still counts when its resolved sysfs device path runs through
// a USB or MMC controller. Loop names always pass here and are filtered only by skippedKind.
bool onRemovableBus(const std::string& name) {
    if (readSysfs("/sys/block/" + name + "/removable") == "1") return true;
    char resolved[4096];
    std::string link = "/sys/block/" + name;
    if (!realpath(link.c_str(), resolved)) return false;
    std::string devicePath(resolved);
    return devicePath.find("/usb") != std::string::npos ||
           devicePath.find("/mmc") != std::string::npos || name.compare(0, 4, "loop") == 0;
}

// The kernel names that stand for the disk: the disk, its partitions and,
// recursively, the devices stacked on them (device-mapper, md), so that a
// system file system on LVM or RAID over the card's partitions counts too.
std::set<std::string> diskFamily(const std::string& diskName) {
    std::set<std::string> family;
    std::vector<std::string> pending = {diskName};
    while (!pending.empty()) {
        std::string name = pending.back();
        pending.pop_back();
        if (!family.insert(name).second) continue;
        std::string base = "/sys/class/block/" + name;
        for (const char* sub : {"/holders", ""}) {
            DIR* dir = opendir((base + sub).c_str());
            if (!dir) continue;
            while (dirent* entry = readdir(dir)) {
                std::string child = entry->d_name;
                if (child[0] == '.') continue;
                if (*sub) {
                    pending.push_back(child);
                } else if (child.compare(0, name.size(), name) == 0 &&
                           access((base + "/" + child + "/partition").c_str(), F_OK) == 0) {
                    pending.push_back(child);
                }
            }
            closedir(dir);
        }
    }
    return family;
}

// Device number (major:minor) of every member of the family.
std::set<dev_t> familyDevices(const std::set<std::string>& family) {
    // A member whose dev file does not parse as "major:minor" is left out of the set.
    std::set<dev_t> devices;
    for (const std::string& name : family) {
        unsigned major = 0, minor = 0;
        if (std::sscanf(readSysfs("/sys/class/block/" + name + "/dev").c_str(), "%u:%u", &major,
                        &minor) == 2)
            devices.insert(makedev(major, minor));
    }
    return devices;
}

bool sourceInFamily(const std::string& source, const std::string& diskName,
                    const std::set<std::string>& family) {
    if (isPartitionOf(source, diskName)) return true;
    char resolved[4096];
    // realpath resolves links such as /dev/mapper/ names to their dm-N node before the family
    // lookup. Sources that cannot be resolved, or that lie outside /dev, do not count.
    if (!realpath(source.c_str(), resolved)) return false;
    std::string path(resolved);
    if (path.compare(0, 5, "/dev/") != 0) return false;
    return family.count(path.substr(5)) != 0;
}

} // namespace

// There are three checks: mount sources by name, then mounted device numbers, then active swap.
// Any single match makes the disk a system disk.
bool HoldsSystemFileSystem(const std::string& diskName) {
    static const std::set<std::string> system = {"/",    "/boot", "/boot/efi",
                                                 "/usr", "/home", "/var"};
    std::set<std::string> family = diskFamily(diskName);
    std::set<dev_t> devices = familyDevices(family);
    for (const Mount& m : mounts()) {
        if (!system.count(m.target)) continue;
        if (sourceInFamily(m.source, diskName, family)) return true;
    }
    // "/dev/root" and similar aliases: compare the mounted device number, as
    // the kernel lists it (no stat of the mount point, which could hang on a
    // network file system).
    std::ifstream info("/proc/self/mountinfo");
    std::string line;
    while (std::getline(info, line)) {
        std::istringstream fields(line);
        std::string id, parent, device, root, target;
        // These targets stay escaped as in the file, which does not matter here because none of
        // the system mount points holds a space. For example, a line with device 8:18 and target
        // "/" matches when a family member's dev file reads 8:18.
        fields >> id >> parent >> device >> root >> target;
        unsigned major = 0, minor = 0;
        if (std::sscanf(device.c_str(), "%u:%u", &major, &minor) != 2) continue;
        if (system.count(target) && devices.count(makedev(major, minor))) return true;
    }
    std::ifstream swaps("/proc/swaps");
    std::getline(swaps, line); // heading
    while (std::getline(swaps, line)) {
        std::istringstream fields(line);
        std::string source;
        // The first column of each swap line is the swap partition or file, checked like a mount
        // source.
        fields >> source;
        if (sourceInFamily(source, diskName, family)) return true;
    }
    return false;
}

// Mounts of devices stacked on the disk are included, whatever their mount point.
std::vector<MountedPartition> MountedPartitions(const std::string& diskName) {
    std::vector<MountedPartition> found;
    std::set<std::string> family = diskFamily(diskName);
    for (const Mount& m : mounts())
        if (sourceInFamily(m.source, diskName, family))
            found.push_back({m.source, m.target, m.type});
    return found;
}

// Mounts are undone in reverse mount order, so nested mounts come off before the ones beneath
// them. A failure does not stop the loop, and the errno of the last failure is returned. With no
// syscall errno, a negative libmount code is turned into its errno and any other code becomes
// EBUSY.
int UnmountPartitions(const std::string& diskName) {
    int result = 0;
    std::vector<MountedPartition> all = MountedPartitions(diskName);
    // Deepest mount points first.
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
        struct libmnt_context* context = mnt_new_context();
        // When no context can be made, the loop returns at once and the rest of the partitions
        // stay mounted.
        if (!context) return ENOMEM;
        int rc = mnt_context_set_target(context, it->target.c_str());
        if (rc == 0) rc = mnt_context_umount(context);
        if (rc != 0) {
            int e = mnt_context_get_syscall_errno(context);
            result = e ? e : (rc < 0 ? -rc : EBUSY);
        }
        mnt_free_context(context);
    }
    return result;
}

// Each disk must pass these filters in order: its kind, a removable bus, a medium present, and no
// system file system on it. VORLANE_CARDS_ONLY=1 returns an empty list.
std::vector<BlockDisk> DiscoverRemovableDisks() {
    std::vector<BlockDisk> disks;
    // Tests and virtual-card sessions keep real disks out of the map.
    const char* cardsOnly = std::getenv("VORLANE_CARDS_ONLY");
    if (cardsOnly && std::strcmp(cardsOnly, "1") == 0) return disks;
    DIR* dir = opendir("/sys/block");
    if (!dir) return disks;
    while (dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name[0] == '.' || skippedKind(name)) continue;
        if (!onRemovableBus(name)) continue;
        std::string base = "/sys/block/" + name;
        uint64_t sectors = std::strtoull(readSysfs(base + "/size").c_str(), nullptr, 10);
        if (sectors == 0) continue; // no medium
        if (HoldsSystemFileSystem(name)) continue;
        BlockDisk disk;
        disk.name = name;
        disk.path = "/dev/" + name;
        // The sysfs size is counted in 512-byte units whatever the device's block size, so
        // 62333952 sectors give 31914983424 bytes.
        disk.sizeBytes = sectors * 512;
        std::string vendor = readSysfs(base + "/device/vendor");
        std::string model = readSysfs(base + "/device/model");
        if (model.empty()) model = readSysfs(base + "/device/name");
        // For example, vendor "Generic" and model "SD Card" give "Generic SD Card". MMC cards have
        // no vendor file, so their device name is used alone.
        disk.model = vendor.empty() ? model : vendor + " " + model;
        std::string dev = readSysfs(base + "/dev");
        // When the dev file does not parse, major and minor stay 0.
        std::sscanf(dev.c_str(), "%u:%u", &disk.major, &disk.minor);
        disks.push_back(disk);
    }
    closedir(dir);
    return disks;
}

} // namespace vorlane::platform
