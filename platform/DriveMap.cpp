// The process-wide drive map: letter -> card target (block device or
// virtual card file), and raw access to the targets.
#include "CardIdentity.h"
#include "CardRecord.h"
#include "CardWriter.h"
#include "DriveDiscovery.h"
#include "VorlanePlatform.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

using vorlane::platform::BlockDisk;

namespace {

struct Entry {
    VpCardInfo info{};
    bool assigned = false; // explicit mapping (VpDriveAssign)
    // The last path component as given, without resolving links; rescan matches discovered disks
    // by it across scans, and it is passed to HoldsSystemFileSystem and UnmountPartitions.
    std::string diskName;  // block devices: kernel name
    dev_t fileDevice = 0;  // virtual cards: the file's identity, so that a
    ino_t fileInode = 0;   // hard link or a second name is one card only
};

// The map already holds this card (the same file or the same device).
bool sameCard(const std::map<char, Entry>& map, const Entry& entry) {
    // Only entries of the same kind are compared. Virtual cards match on the file's device and
    // inode, and block devices on their major and minor number, so a virtual and a block entry
    // never match each other.
    for (const auto& [letter, other] : map) {
        if (entry.info.kind == VpCardVirtual && other.info.kind == VpCardVirtual &&
            other.fileDevice == entry.fileDevice && other.fileInode == entry.fileInode)
            return true;
        if (entry.info.kind == VpCardBlock && other.info.kind == VpCardBlock &&
            other.info.major == entry.info.major && other.info.minor == entry.info.minor)
            return true;
    }
    return false;
}

// g_mapLock guards g_map and g_scanned. Every exported drive call takes it before reading or
// rebuilding the map, and rescan relies on the caller holding it.
std::mutex g_mapLock;
std::map<char, Entry> g_map;
// Makes the first list, lookup or assign run a scan. After that, only VpDriveRefresh or a lookup
// miss scans again.
bool g_scanned = false;

// snprintf cuts text longer than size - 1 and always terminates, so path and model stay within
// their fixed arrays.
void copyText(char* dest, size_t size, const std::string& text) {
    std::snprintf(dest, size, "%s", text.c_str());
}

// stat follows symlinks, so a link is classified by its target. Anything other than a block device
// or a regular file is rejected. On a false return the entry may already hold a partly filled
// info.
bool fillFromPath(const std::string& path, Entry& entry) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return false;
    copyText(entry.info.path, sizeof entry.info.path, path);
    if (S_ISBLK(st.st_mode)) {
        entry.info.kind = VpCardBlock;
        entry.info.major = major(st.st_rdev);
        entry.info.minor = minor(st.st_rdev);
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        uint64_t bytes = 0;
        if (fd >= 0) {
            // An unreadable device or a failed size query leaves the size 0 instead of rejecting
            // the target.
            if (ioctl(fd, BLKGETSIZE64, &bytes) != 0) bytes = 0;
            close(fd);
        }
        entry.info.sizeBytes = bytes;
        size_t slash = path.rfind('/');
        entry.diskName = path.substr(slash + 1);
        char resolved[PATH_MAX];
        // Links are resolved so the candidate check sees the kernel's name. For example, a by-id
        // link resolving to /dev/sdb gives "sdb".
        std::string kernelName = realpath(path.c_str(), resolved) ? resolved : path;
        kernelName = kernelName.substr(kernelName.rfind('/') + 1);
        if (!vorlane::platform::IsCardCandidateName(kernelName)) return false;
        // A disk that holds the running system is never a card target.
        if (vorlane::platform::HoldsSystemFileSystem(entry.diskName)) return false;
        copyText(entry.info.model, sizeof entry.info.model, "block device");
    } else if (S_ISREG(st.st_mode)) {
        entry.info.kind = VpCardVirtual;
        entry.fileDevice = st.st_dev;
        entry.fileInode = st.st_ino;
        // A virtual card's capacity is the file's length at scan time.
        entry.info.sizeBytes = static_cast<uint64_t>(st.st_size);
        copyText(entry.info.model, sizeof entry.info.model, "virtual card");
    } else {
        return false;
    }
    entry.info.removable = 1;
    return true;
}

// Called with g_mapLock held.
void rescan() {
    g_scanned = true;
    // The new map is built in next and swapped in at the end, so g_map still holds the previous
    // scan while letters are chosen. Assigned mappings are placed first, then virtual cards, then
    // block devices, so an earlier kind keeps a contested letter.
    std::map<char, Entry> next;
    // An assigned entry is refilled in place from its path. It is dropped when the path no longer
    // stats or qualifies, or when it names a card already placed under a lower letter.
    for (auto& [letter, entry] : g_map)
        if (entry.assigned && fillFromPath(entry.info.path, entry) && !sameCard(next, entry))
            next[letter] = entry;

    // Virtual cards: $VORLANE_CARDS_DIR/<letter>.card.
    const char* cards = std::getenv("VORLANE_CARDS_DIR");
    if (cards && *cards) {
        // In name order, so that of two names of one file the first letter wins.
        std::vector<std::string> names;
        if (DIR* dir = opendir(cards)) {
            while (dirent* e = readdir(dir))
                names.push_back(e->d_name);
            closedir(dir);
        }
        std::sort(names.begin(), names.end());
        {
            for (const std::string& name : names) {
                // Only one character plus ".card" qualifies, so "E.card" gives E. Readdir's "."
                // and ".." and longer names are skipped here.
                if (name.size() != 6 || name.compare(1, 5, ".card") != 0) continue;
                char letter = name[0];
                // Only upper-case D to Z are accepted, and a letter already held by an assignment
                // stays with it.
                if (letter < 'D' || letter > 'Z' || next.count(letter)) continue;
                Entry entry;
                entry.info.letter = letter;
                if (fillFromPath(std::string(cards) + "/" + name, entry) &&
                    entry.info.kind == VpCardVirtual && !sameCard(next, entry))
                    next[letter] = entry;
            }
        }
    }

    // Block devices keep their letter while present; new ones get the lowest free letter.
    for (const BlockDisk& disk : vorlane::platform::DiscoverRemovableDisks()) {
        char letter = 0;
        // A discovered disk seen in the previous map under the same kernel name gets its old
        // letter back. Assigned entries are ignored in this search.
        for (auto& [l, old] : g_map)
            if (!old.assigned && old.info.kind == VpCardBlock && old.diskName == disk.name) letter = l;
        // The old letter is given up when an assignment or a virtual card now holds it, and the
        // lowest free letter is searched instead.
        if (letter && next.count(letter)) letter = 0;
        bool already = false;
        // A disk already placed, by kernel name or device number, is not listed twice. This covers
        // a device that VpDriveAssign mapped explicitly.
        for (auto& [l, e] : next)
            if (e.info.kind == VpCardBlock &&
                (e.diskName == disk.name ||
                 (e.info.major == disk.major && e.info.minor == disk.minor)))
                already = true;
        if (already) continue;
        // With D and E taken, a new disk gets F.
        for (char l = 'D'; !letter && l <= 'Z'; ++l)
            if (!next.count(l)) letter = l;
        // With D to Z all taken, the loop stops, and this disk and any later ones get no letter.
        if (!letter) break;
        Entry entry;
        entry.info.letter = letter;
        entry.info.kind = VpCardBlock;
        entry.diskName = disk.name;
        copyText(entry.info.path, sizeof entry.info.path, disk.path);
        copyText(entry.info.model, sizeof entry.info.model, disk.model);
        entry.info.sizeBytes = disk.sizeBytes;
        entry.info.major = disk.major;
        entry.info.minor = disk.minor;
        entry.info.removable = 1;
        next[letter] = entry;
    }
    // Keeps each info.letter equal to its map key, which VpDriveList and lookup hand out.
    for (auto& [letter, entry] : next) entry.info.letter = letter;
    g_map = std::move(next);
}

// Copies the entry out so the caller works on it after the lock is released. A miss runs one more
// full scan so that a card inserted since the last scan is found. Every unknown letter therefore
// costs a scan.
bool lookup(char letter, Entry& out) {
    std::lock_guard<std::mutex> lock(g_mapLock);
    if (!g_scanned) rescan();
    auto it = g_map.find(letter);
    if (it == g_map.end()) {
        rescan();
        it = g_map.find(letter);
        if (it == g_map.end()) return false;
    }
    out = it->second;
    return true;
}

} // namespace

struct VpCard {
    int fd = -1;
    int directFd = -1; // block devices opened for writing: O_DIRECT
    char letter = 0;
    bool block = false;
    uint64_t size = 0;
    std::string path;
    std::unique_ptr<vorlane::platform::CardWriter> writer; // handles opened for writing
};

namespace {

// Positional transfer of exactly `length` bytes; never past the card's end
// (a virtual card never grows). 0 or an errno value.
int transfer(VpCard* card, uint64_t offset, void* data, size_t length, bool write) {
    // A null buffer is allowed only with length 0.
    if (!card || (!data && length)) return EINVAL;
    // The bound is tested without forming offset + length, so it cannot overflow. With a 1000-byte
    // card, offset 900 and length 200, 200 > 100 gives ENOSPC.
    if (offset > card->size || length > card->size - offset) return ENOSPC;
    char* p = static_cast<char*>(data);
    while (length > 0) {
        ssize_t n = write ? pwrite(card->fd, p, length, static_cast<off_t>(offset))
                          : pread(card->fd, p, length, static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        // A zero return makes no progress, so it ends the loop with EIO instead of retrying
        // forever.
        if (n == 0) return EIO;
        p += n;
        offset += static_cast<uint64_t>(n);
        length -= static_cast<size_t>(n);
    }
    return 0;
}

} // namespace

extern "C" {

// Scans whether or not a scan has already run.
int VpDriveRefresh(void) {
    std::lock_guard<std::mutex> lock(g_mapLock);
    rescan();
    return static_cast<int>(g_map.size());
}

// cards must have room for max entries, and a max of 0 or less copies nothing. The order is by
// letter because std::map is sorted by key.
int VpDriveList(VpCardInfo* cards, int max) {
    std::lock_guard<std::mutex> lock(g_mapLock);
    if (!g_scanned) rescan();
    int n = 0;
    for (auto& [letter, entry] : g_map) {
        if (n >= max) break;
        cards[n++] = entry.info;
    }
    return n;
}

int VpDriveLookup(char letter, VpCardInfo* card) {
    Entry entry;
    if (!lookup(letter, entry)) return ENOENT;
    // card may be null to test only whether the letter exists.
    if (card) *card = entry.info;
    return 0;
}

char VpDriveAssign(char letter, const char* path) {
    if (!path) return 0;
    std::lock_guard<std::mutex> lock(g_mapLock);
    if (!g_scanned) rescan();
    // Letter 0 takes the highest free letter, searching from Z down to D. When all are taken, the
    // letter stays 0 and the range check returns 0.
    if (letter == 0) {
        for (char l = 'Z'; l >= 'D' && !letter; --l)
            if (!g_map.count(l)) letter = l;
    }
    if (letter < 'D' || letter > 'Z') return 0;
    Entry entry;
    // A block device passes the same candidate and system-disk checks as in a scan.
    if (!fillFromPath(path, entry)) return 0;
    // A card named again (another path, a hard link) keeps its one letter.
    for (const auto& [l, other] : g_map)
        if (sameCard({{l, other}}, entry)) return l;
    entry.assigned = true;
    entry.info.letter = letter;
    // This replaces any card already at that letter. On the next scan a displaced block device
    // gets another letter, while a displaced virtual card file is skipped because its letter is
    // taken.
    g_map[letter] = entry;
    return letter;
}

void VpDriveUnassign(char letter) {
    std::lock_guard<std::mutex> lock(g_mapLock);
    auto it = g_map.find(letter);
    // Cards found by scanning are left in place; only explicit mappings are removed.
    if (it != g_map.end() && it->second.assigned) g_map.erase(it);
}

int VpCardReadCapacity(char letter, uint32_t* lastBlock) {
    if (!lastBlock) return EINVAL;
    Entry entry;
    if (!lookup(letter, entry)) return ENOENT;
    uint64_t bytes = entry.info.sizeBytes;
    if (entry.info.kind == VpCardBlock) {
        int fd = open(entry.info.path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return errno;
        // READ CAPACITY(10). The first four answer bytes are the last logical block address,
        // big-endian.
        unsigned char cdb[10] = {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0};
        unsigned char answer[8] = {0};
        unsigned char sense[24] = {0};
        sg_io_hdr_t io;
        std::memset(&io, 0, sizeof io);
        io.interface_id = 'S';
        io.cmd_len = sizeof cdb;
        io.mx_sb_len = sizeof sense;
        io.dxfer_direction = SG_DXFER_FROM_DEV;
        io.dxfer_len = sizeof answer;
        io.dxferp = answer;
        io.cmdp = cdb;
        io.sbp = sense;
        // The SG_IO timeout is in milliseconds, so this is 300 seconds.
        io.timeout = 300000;
        if (ioctl(fd, SG_IO, &io) == 0 && io.status == 0 && io.host_status == 0 &&
            io.driver_status == 0) {
            close(fd);
            *lastBlock = (uint32_t(answer[0]) << 24) | (uint32_t(answer[1]) << 16) |
                         (uint32_t(answer[2]) << 8) | uint32_t(answer[3]);
            return 0;
        }
        // No SCSI pass-through (mmcblk, loop): the block layer's size.
        if (ioctl(fd, BLKGETSIZE64, &bytes) != 0) {
            int error = errno;
            close(fd);
            return error;
        }
        close(fd);
    } else {
        struct stat st;
        // A virtual card is sized from the file as it is now, not from the scan, so a file grown
        // since the scan is seen.
        if (stat(entry.info.path, &st) != 0) return errno;
        bytes = static_cast<uint64_t>(st.st_size);
    }
    // A 1 GiB file of 2147483648 bytes is 4194304 sectors, giving last block 4194303. Below 512
    // bytes the result is 0, the same as a one-sector card. More than 2^32 sectors is capped.
    uint64_t sectors = bytes / 512;
    if (sectors == 0) {
        *lastBlock = 0;
        return 0;
    }
    *lastBlock = sectors - 1 > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(sectors - 1);
    return 0;
}

VpCard* VpCardOpen(char letter, int writable, char* error, size_t errorSize) {
    // On failure this sets errno to code and, when a buffer is given, writes "what: reason". A
    // permission error gets an access hint appended.
    auto fail = [&](int code, const std::string& what) -> VpCard* {
        if (error && errorSize) {
            const char* hint = (code == EACCES || code == EPERM)
                                   ? " (raw card access needs root or membership of the disk group)"
                                   : "";
            std::snprintf(error, errorSize, "%s: %s%s", what.c_str(), std::strerror(code), hint);
        }
        errno = code;
        return nullptr;
    };
    Entry entry;
    if (!lookup(letter, entry)) return fail(ENOENT, std::string("drive ") + letter);
    std::string path = entry.info.path;
    int flags = O_CLOEXEC | (writable ? O_RDWR : O_RDONLY);
    if (entry.info.kind == VpCardBlock && writable) {
        vorlane::platform::UnmountPartitions(entry.diskName);
        // O_EXCL on a block device makes the open fail while the device is mounted or claimed by
        // another exclusive opener, which is why the partitions are unmounted first.
        flags |= O_EXCL;
    }
    int fd = open(path.c_str(), flags);
    if (fd < 0) return fail(errno, path);
    auto* card = new VpCard;
    card->fd = fd;
    card->letter = letter;
    card->block = entry.info.kind == VpCardBlock;
    card->path = path;
    if (card->block) {
        uint64_t bytes = 0;
        // If the size query fails, size stays 0, and every non-empty transfer is then refused with
        // ENOSPC.
        if (ioctl(fd, BLKGETSIZE64, &bytes) == 0) card->size = bytes;
    } else {
        struct stat st;
        if (fstat(fd, &st) == 0) card->size = static_cast<uint64_t>(st.st_size);
    }
    if (writable) {
        // Whole aligned blocks go to a block device past its page cache (a
        // second open without O_EXCL: the first one holds the claim); a card
        // file is written through the cache like any file.
        unsigned blockSize = 512;
        if (card->block) {
            int logical = 0;
            // A logical sector size outside 512 to 4096 falls back to 512.
            if (ioctl(fd, BLKSSZGET, &logical) == 0 && logical >= 512 && logical <= 4096)
                blockSize = static_cast<unsigned>(logical);
            // If this open fails, directFd stays -1 and is handed to the writer as it is.
            card->directFd = open(path.c_str(), O_RDWR | O_DIRECT | O_CLOEXEC);
        }
        // Clears the failure kept for this letter, so VpCardWriteFailure reports only failures
        // after this open.
        vorlane::platform::ClearWriteFailure(letter);
        card->writer.reset(
            new vorlane::platform::CardWriter(letter, fd, card->directFd, blockSize));
    }
    return card;
}

int VpCardWrite(VpCard* card, uint64_t offset, const void* data, size_t length) {
    if (!card || (!data && length)) return EINVAL;
    // Without a writer the write is done synchronously by transfer on the handle's descriptor.
    if (!card->writer) return transfer(card, offset, const_cast<void*>(data), length, true);
    // Refused at once: a write past the card's end.
    if (offset > card->size || length > card->size - offset) {
        // The refusal is recorded in both the read-back record and the failure record, like a
        // failure found later by the writer.
        vorlane::platform::RecordCardWriteError(card->letter, offset, ENOSPC);
        vorlane::platform::NoteWriteFailure(card->letter, ENOSPC, offset);
        return ENOSPC;
    }
    // The writer thread writes it, counts it and feeds the read-back record.
    return card->writer->Write(offset, data, length);
}

int VpCardRead(VpCard* card, uint64_t offset, void* data, size_t length) {
    // Drain's result is not returned here; a write failure surfaces through later writes, flush or
    // close.
    if (card && card->writer) card->writer->Drain(); // reads see every earlier write
    return transfer(card, offset, data, length, false);
}

int VpCardWriteFailure(char letter, uint64_t* offset) {
    return vorlane::platform::WriteFailure(letter, offset);
}

uint64_t VpCardSize(const VpCard* card) {
    return card ? card->size : 0;
}

char VpCardLetter(const VpCard* card) {
    return card ? card->letter : 0;
}

const char* VpCardPath(const VpCard* card) {
    // A null card gives an empty string. Otherwise the pointer is valid until VpCardClose frees
    // the card.
    return card ? card->path.c_str() : "";
}

int VpCardFlush(VpCard* card) {
    if (!card) return EINVAL;
    if (card->writer)
        if (int error = card->writer->Drain()) return error;
    // EINVAL means the descriptor does not support syncing and is not treated as a failure.
    if (fdatasync(card->fd) != 0 && errno != EINVAL) {
        int error = errno;
        vorlane::platform::RecordCardFlushError(card->letter, error);
        return error;
    }
    // The result is ignored; this drops the device's buffer cache so later reads go to the card.
    if (card->block) ioctl(card->fd, BLKFLSBUF, 0);
    return 0;
}

int VpCardClose(VpCard* card) {
    if (!card) return EINVAL;
    // A flush error becomes the result, and a close error is reported only when the flush
    // succeeded.
    int result = VpCardFlush(card);
    // The writer was given both descriptors, so it is destroyed before they are closed.
    card->writer.reset();
    if (card->directFd >= 0) close(card->directFd);
    if (close(card->fd) != 0 && result == 0) result = errno;
    delete card;
    return result;
}

int VpCardRereadPartitions(char letter) {
    Entry entry;
    if (!lookup(letter, entry)) return ENOENT;
    // A virtual card has no partition table to re-read, which counts as success.
    if (entry.info.kind != VpCardBlock) return 0;
    int fd = open(entry.info.path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    // The kernel refuses this while a partition of the disk is in use.
    int result = ioctl(fd, BLKRRPART, 0) == 0 ? 0 : errno;
    close(fd);
    return result;
}

} // extern "C"
