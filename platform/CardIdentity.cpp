// Card and reader identity from sysfs and the udev database, and the
// per-letter count of bytes written.
#include "CardIdentity.h"

#include "VorlanePlatform.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace vorlane::platform {
namespace {

// There is one counter per letter A..Z. They have static storage, so they start at 0, and each is
// atomic so that writers on several threads can add at once.
std::atomic<uint64_t> g_written[26];

// Only uppercase letters map to a counter; 'a' gives -1, so the three functions below ignore
// lowercase letters.
int letterIndex(char letter) {
    return letter >= 'A' && letter <= 'Z' ? letter - 'A' : -1;
}

// One line of a small attribute file, without trailing white space.
std::string firstLine(const std::string& path) {
    // A missing or unreadable file yields an empty string. Only trailing spaces, CR and LF are
    // stripped; tabs are kept.
    std::ifstream in(path);
    std::string value;
    std::getline(in, value);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\n' || value.back() == '\r'))
        value.pop_back();
    return value;
}

// snprintf truncates to size - 1 bytes and always ends the result with a NUL when size is at least
// 1.
void copyText(char* dest, size_t size, const std::string& text) {
    std::snprintf(dest, size, "%s", text.c_str());
}

} // namespace

void ReadBlockIdentity(unsigned major, unsigned minor, const std::string& sysRoot,
                       const std::string& udevDataDir, VpCardIdentityInfo* info) {
    // The device number is written as "major:minor", for example "8:16", which names both the udev
    // file "b8:16" and the sysfs directory.
    const std::string number = std::to_string(major) + ":" + std::to_string(minor);
    // The udev database: "E:KEY=value" lines of the device's properties.
    std::ifstream udev(udevDataDir + "/b" + number);
    std::string line;
    while (std::getline(udev, line)) {
        // The prefixes are 12 and 10 characters long. If a key repeats, the later line overwrites
        // the earlier one.
        if (line.compare(0, 12, "E:ID_SERIAL=") == 0)
            copyText(info->readerSerial, sizeof info->readerSerial, line.substr(12));
        else if (line.compare(0, 10, "E:ID_PATH=") == 0)
            copyText(info->readerPath, sizeof info->readerPath, line.substr(10));
    }
    // A card in a native MMC/SD host: its registers sit on the mmc device
    // (/sys/dev/block/M:m/device is the card).
    const std::string card = sysRoot + "/dev/block/" + number + "/device/";
    std::string type = firstLine(card + "type");
    // Only SD, MMC and SDIO cards expose these registers; for any other type the register fields
    // stay empty.
    if (type != "SD" && type != "MMC" && type != "SDIO") return;
    copyText(info->cid, sizeof info->cid, firstLine(card + "cid"));
    copyText(info->serial, sizeof info->serial, firstLine(card + "serial"));
    copyText(info->manfid, sizeof info->manfid, firstLine(card + "manfid"));
    copyText(info->oemid, sizeof info->oemid, firstLine(card + "oemid"));
    copyText(info->name, sizeof info->name, firstLine(card + "name"));
    copyText(info->date, sizeof info->date, firstLine(card + "date"));
}

} // namespace vorlane::platform

extern "C" {

int VpCardIdentity(char letter, VpCardIdentityInfo* info) {
    if (!info) return EINVAL;
    // The struct is zeroed first, so every field that is never found reads as an empty string.
    std::memset(info, 0, sizeof *info);
    VpCardInfo card;
    if (VpDriveLookup(letter, &card) != 0) return ENOENT;
    info->kind = card.kind;
    info->sizeBytes = card.sizeBytes;
    vorlane::platform::copyText(info->device, sizeof info->device, card.path);
    if (card.kind == VpCardBlock) {
        vorlane::platform::ReadBlockIdentity(card.major, card.minor, "/sys", "/run/udev/data",
                                             info);
    } else {
        char resolved[PATH_MAX];
        // If realpath fails, the path as given is used unchanged.
        const char* path = realpath(card.path, resolved) ? resolved : card.path;
        vorlane::platform::copyText(info->serial, sizeof info->serial, path);
        vorlane::platform::copyText(info->readerPath, sizeof info->readerPath, path);
    }
    return 0;
}

uint64_t VpCardBytesWritten(char letter) {
    int i = vorlane::platform::letterIndex(letter);
    return i < 0 ? 0 : vorlane::platform::g_written[i].load();
}

void VpCardResetBytesWritten(char letter) {
    int i = vorlane::platform::letterIndex(letter);
    if (i >= 0) vorlane::platform::g_written[i] = 0;
}

void VpCardCountWritten(char letter, uint64_t bytes) {
    int i = vorlane::platform::letterIndex(letter);
    // The += on a std::atomic is an atomic add, so concurrent counts are not lost.
    if (i >= 0) vorlane::platform::g_written[i] += bytes;
}

} // extern "C"
