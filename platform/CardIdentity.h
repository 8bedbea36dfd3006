// Who a card is and which reader slot holds it, for the production record;
// and how many bytes the card layer has written to each drive letter.
#pragma once

#include "VorlaneTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct VpCardIdentityInfo {
    char device[VORLANE_MAX_PATH];     // /dev/sdX, or the virtual card's file
    char readerSerial[128];            // udev ID_SERIAL of the reader (USB readers)
    char readerPath[VORLANE_MAX_PATH]; // udev ID_PATH: the port the reader sits in
    // The card's own registers, exposed by the kernel for cards in a native
    // MMC/SD host (mmcblk); empty behind a USB reader.
    char cid[40];
    char serial[VORLANE_MAX_PATH];
    char manfid[16];
    char oemid[16];
    char name[24];
    char date[16];
    uint64_t sizeBytes;
    int kind; // VpCardKind
} VpCardIdentityInfo;

// 0 and the identity of the card of `letter`; non-zero when no card has that
// letter. Fields the system does not expose stay empty. A virtual card
// reports its file path as its serial and as its slot.
int VpCardIdentity(char letter, VpCardIdentityInfo* info);

// The count of VpCardBytesWritten (VorlanePlatform.h) starts again at 0.
void VpCardResetBytesWritten(char letter);
// Called by the card layer after every successful write.
void VpCardCountWritten(char letter, uint64_t bytes);

#ifdef __cplusplus
}

#include <string>

namespace vorlane::platform {
// The identity of the block device `major:minor` read below the given roots
// ("/sys" and "/run/udev/data" on a running system; tests pass fixtures).
void ReadBlockIdentity(unsigned major, unsigned minor, const std::string& sysRoot,
                       const std::string& udevDataDir, VpCardIdentityInfo* info);
} // namespace vorlane::platform
#endif
