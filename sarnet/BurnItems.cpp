// The items pass: every item of the script written at its sector.
//
// Image items are read through the image decoder, the image file and the
// per-card data file from disk; every writer opens and closes the card
// itself. With burn mode 2 image items are offered to the sparse expander
// first and data written the plain way is run through the checksum service.
//
// Codes of this unit (the short-read codes of BurnData and BurnImageFile are
// logged; those writers then return their fixed codes):
//   594, 597, 601, 605  BurnItems: no block, no parsed script, no decoder, image not opened
//   663                 an item starts inside the one before it
//   1290                BurnItem: no item, block or (for image items) decoder
//   1301, 1306, 1311    file item with data type 1, 2, other
//   1320, 1328, 1333    image item with data type 0, 2, other
//   1368                burn mode neither 1 nor 2
//   1413, 1417, 1425    BurnImageFile (mode 2): no checksum table, no card table, card not opened
//   1432, 1440          BurnImageFile (mode 2): image file empty, not opened
//   1476, 1505, 1536    BurnImageFile (mode 2): short read (64 KiB, 512 bytes, tail), logged
//   1729                BurnImageFile (mode 2): failure while the file is open
//   1773, 1778          BurnImageFile (mode 1): no card table, card not opened
//   1785, 1792          BurnImageFile (mode 1): image file empty, not opened
//   1806, 1825, 1845    BurnImageFile (mode 1): short read, logged
//   1888                BurnImageFile (mode 1): failure while the file is open
//   1930, 1935, 1941    BurnData: no card table, card not opened, item not found
//   2125, 2146, 2168    BurnData: short read, logged
//   2211                BurnData: failure after the item was opened
//   2254, 2258, 2266    BurnDataWithCheck: no checksum table, no card table, card not opened
//   2272                BurnDataWithCheck: item not found
//   2596                BurnDataWithCheck: work directory not determined (mbr_new.fex)
//   2886                BurnDataWithCheck: failure after the item was opened
//   3194, 3199          BurnDataFile: no card table, card not opened
//   3225, 3233          BurnDataFile: data file empty, not opened
//   3255, 3275, 3296    BurnDataFile: short read (64 KiB, 512 bytes, tail)
//   4506, 4507          boot item larger than kMaxBootItemBytes, buffer not allocated
//   45xx                further bad-input codes of the boot headers (BootItem.cpp)
//   4510                partition-table item: mbr_new.fex cannot be opened
//   4511                partition-table item: mbr_new.fex shorter than one 16 KiB copy
//   4521                BurnItems: more than 62 items (they would not fit the magic block)
//   4530                BurnImageFile (mode 1): image file of 4 GiB or more
//   4550                layout: an item starts inside sectors 0-15 (DOS table, magic block)
//   4552                layout: an item runs past the card's end
//   4554                layout: an item does not fit its partition
//   4555                layout: an item overlaps the boot0 copy at sector 256
//   4556                layout: the partition table describes a partition past the card's end
//   4580, 4581          BurnData, BurnDataWithCheck: the item runs past its limit
//   4582, 4583          BurnImageFile, BurnDataFile: the file runs past its limit
//   4584                the partition-table copies run past their limit
//   4590 ... 4594       closing (flushing) the card failed after the item: BurnData,
//                       BurnDataWithCheck (sparse), BurnDataWithCheck (plain, boot),
//                       BurnImageFile, BurnDataFile
//   38xx, 39xx          a sparse item whose expansion failed (BurnSparse.cpp)
//   -1                  boot package errors (BootItem.cpp)
//   other               the card's WriteSectors error (BurnDataFile)
// The layout is checked for every item before the first write (the 45xx
// layout codes and 663); every failure records a reason naming the item.
// Start positions and the item ends round a byte length up to whole sectors.
#include "SarnetInternal.h"

#include "Interfaces.h"
#include "VorlanePlatform.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace vorlane::sarnet {

namespace {

constexpr uint32_t kSectorBytes = 512;
constexpr uint32_t kTransferBytes = 65536;
constexpr uint32_t kTableCopyBytes = 16384;
constexpr uint32_t kMagicMaxItems = 62;

constexpr int kBootTooLarge = 4506;
constexpr int kBootNoMemory = 4507;
constexpr int kMbrNewMissing = 4510;
constexpr int kMbrNewShort = 4511;
constexpr int kTooManyItems = 4521;
constexpr int kImageFileTooLarge = 4530;
constexpr int kCopyCrcFailedCode = 4512;

const char kSubTable[] = "1234567890___mbr";
const char kSubToc0[] = "TOC0_00000000000";
const char kSubToc0Card[] = "TOC0_SDCARD00000";

bool SubIs(const char* sub, const char* name) {
    return std::strncmp(sub, name, 20) == 0;
}
bool IsImageFile(const ScriptItem* item) {
    return std::strncmp(item->main, "thisfile", 8) == 0;
}
bool IsDataFile(const ScriptItem* item) {
    return std::strncmp(item->main, "thisdata", 8) == 0;
}

const ChecksumTable* Checksum(const ToolParam* p) {
    return static_cast<const ChecksumTable*>(FindInterface(p, VORLANE_IID_CHECKSUM));
}
const CardDeviceTable* CardDevice(const ToolParam* p) {
    return static_cast<const CardDeviceTable*>(FindInterface(p, VORLANE_IID_CARD_DEVICE));
}
void* OpenCard(const CardDeviceTable* card, const ToolParam* p) {
    void* device = card->OpenDevice(p->drive, CARD_DEVICE_ACCESS, CARD_DEVICE_MODE);
    if (!device) Diag("%s", Message(MsgDeviceOpenFailed));
    return device;
}

void DiagDiskInfo(const ToolParam* p, const ScriptItem* item, uint64_t length) {
    Diag(Message(MsgDiskInfo), p->drive, item->main, item->sub, uint32_t(length),
         uint32_t(item->start));
}

uint32_t Le32(const uint8_t* b) {
    return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

unsigned long long Ull(uint64_t v) {
    return static_cast<unsigned long long>(v);
}

// 0 when `bytes` from sector `first` stay below the item's limit (its
// partition's end, the next item, the card's end); otherwise the reason is
// recorded and `code` returned, before anything is written.
int CheckFits(const ToolParam* p, const ScriptItem* item, uint64_t first, uint64_t bytes,
              int code) {
    const RunState& s = State(p);
    const uint64_t end = first + SectorsOf(bytes);
    if (end <= s.limit) return 0;
    SetReason(p, "%s: %llu bytes from sector %llu run past the %s (sector %llu > %llu)",
              Label(item).c_str(), Ull(bytes), Ull(first), s.limitName.c_str(), Ull(end - 1),
              Ull(s.limit - 1));
    return code;
}

// Closing flushes the card: when that fails the item may not be on it.
int CloseChecked(const CardDeviceTable* card, void* device, const ToolParam* p,
                 const ScriptItem* item, int code) {
    const int r = card->CloseDevice(device);
    if (r == 0) return 0;
    if (SetRefusedWriteReason(p, Label(item).c_str())) return code; // a gathered write failed
    SetReason(p, "%s: closing the card failed (error %d), the item may not be on the card",
              Label(item).c_str(), r);
    return code;
}

// The item's 64-bit length for the start checks and the magic pass; the
// 32-bit field of the record keeps the value as far as it can hold it.
void RecordLength(const ToolParam* p, ScriptItem* item, uint64_t length) {
    item->length = length > UINT32_MAX ? UINT32_MAX : uint32_t(length);
    const auto* info = static_cast<const ScriptInfo*>(p->scriptInfo);
    if (!info || !info->items || item < info->items || item >= info->items + info->steps) return;
    const size_t index = size_t(item - info->items);
    RunState& s = State(p);
    if (s.length.size() < info->steps) {
        s.length.resize(info->steps, 0);
        s.measured.resize(info->steps, false);
    }
    s.length[index] = length;
    s.measured[index] = true;
}

// Reads up to n bytes from the source; returns the count read.
using ReadFn = std::function<uint32_t(void* buffer, uint32_t n)>;

struct ShortReadCodes {
    int block, sector, tail;
};

struct CopyResult {
    int code = 0;        // 0, a short-read code, the CRC failure or the write error
    bool write = false;  // code is the card's WriteSectors error
    uint64_t sector = 0; // where the copy stopped
};

// The reason of a failed streamed copy.
void CopyReason(const ToolParam* p, const ScriptItem* item, const CopyResult& c,
                const char* source) {
    if (c.write)
        SetWriteReason(p, Label(item).c_str(), c.sector, c.code);
    else if (c.code == kCopyCrcFailedCode)
        SetReason(p, "%s: the checksum service failed", Label(item).c_str());
    else
        SetReason(p, "%s: %s reads short before sector %llu (damaged or cut)", Label(item).c_str(),
                  source, Ull(c.sector));
}

// Streamed copy of `length` bytes to consecutive sectors from `firstSector`:
// 64 KiB transfers while they fit, then single sectors, then the last bytes
// in a zero-padded sector. The checksum sees exactly the bytes read.
CopyResult StreamCopy(const CardDeviceTable* card, void* device, uint32_t firstSector,
                      uint64_t length, const ReadFn& read, const ChecksumTable* crc,
                      void* crcContext, const ShortReadCodes& codes, uint8_t* buffer) {
    CopyResult result;
    uint32_t sector = firstSector;
    uint64_t remaining = length;
    auto step = [&](uint32_t bytes, uint32_t readBytes, int shortCode) {
        if (readBytes < bytes) std::memset(buffer, 0, bytes);
        result.sector = sector;
        if (read(buffer, readBytes) != readBytes) {
            result.code = shortCode;
            return false;
        }
        if (crc && crc->CrcUpdate(crcContext, buffer, readBytes) != 0) {
            result.code = kCopyCrcFailedCode;
            return false;
        }
        int r = card->WriteSectors(device, sector, bytes / kSectorBytes, buffer, bytes);
        if (r != 0) {
            Diag(Message(MsgWriteDiskSectorFailed), r);
            result.code = r;
            result.write = true;
            return false;
        }
        sector += bytes / kSectorBytes;
        remaining -= readBytes;
        return true;
    };
    while (remaining >= kTransferBytes)
        if (!step(kTransferBytes, kTransferBytes, codes.block)) return result;
    while (remaining >= kSectorBytes)
        if (!step(kSectorBytes, kSectorBytes, codes.sector)) return result;
    if (remaining > 0) step(kSectorBytes, uint32_t(remaining), codes.tail);
    return result;
}

// Reads a whole boot item into a new buffer; null and *code on failure.
uint8_t* ReadBootItem(const Decoder64Table* decoder, void* image, void* itemHandle, uint64_t length,
                      int* code) {
    if (length > kMaxBootItemBytes) {
        DiagError("sarnet_inter", __LINE__, __func__, "boot item of %llu bytes is too large\n",
                  Ull(length));
        *code = kBootTooLarge;
        return nullptr;
    }
    uint8_t* buffer = static_cast<uint8_t*>(std::malloc(length));
    if (!buffer) {
        *code = kBootNoMemory;
        return nullptr;
    }
    if (ReadItemBytes(decoder, image, itemHandle, buffer, uint32_t(length)) != length) {
        DiagError("sarnet_inter", __LINE__, __func__, "boot item read short\n");
        std::free(buffer);
        *code = 0; // the writer's fixed code
        return nullptr;
    }
    return buffer;
}

std::string WorkPathDirectory(const ToolParam* p) {
    std::string work(p->workPath, strnlen(p->workPath, sizeof p->workPath));
    const size_t slash = work.find_last_of("/\\");
    return slash == std::string::npos ? std::string() : work.substr(0, slash + 1);
}

// Size of a regular file; false when it cannot be determined.
bool FileSize(const char* path, uint64_t* size) {
    struct stat st;
    if (stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    *size = uint64_t(st.st_size);
    return true;
}

ReadFn FileReader(FILE* file) {
    return [file](void* buffer, uint32_t n) { return uint32_t(std::fread(buffer, 1, n, file)); };
}

ReadFn ItemReader(const Decoder64Table* decoder, void* image, void* itemHandle) {
    return [=](void* buffer, uint32_t n) {
        const uint64_t got = ReadItemBytes(decoder, image, itemHandle, buffer, n);
        return got > n ? n + 1 : uint32_t(got); // more than asked is no valid answer
    };
}

// Boot-item failures: the boot-package errors stay -1, bad boot headers keep
// their own codes, everything else becomes the writer's fixed code.
int BootFailure(int r, int fixed) {
    if (r == -1 || IsBootInputError(r)) return r;
    return fixed;
}

int BurnData(ScriptItem* item, ToolParam* p, const Decoder64Table* decoder, void* image) {
    const CardDeviceTable* card = CardDevice(p);
    if (!card) return 1930;
    void* device = OpenCard(card, p);
    if (!device) {
        SetReason(p, "%s: the card cannot be opened", Label(item).c_str());
        ShowItemMessage(item, MsgBurnFail, p);
        return 1935;
    }
    void* handle = decoder->OpenItem(image, item->main, item->sub);
    if (!handle) {
        card->CloseDevice(device);
        SetReason(p, "%s: the image has no item %s/%s", Label(item).c_str(), item->main, item->sub);
        ShowItemMessage(item, MsgBurnFail, p);
        return 1941;
    }
    int code = 2211;
    const uint64_t length = ItemSize(decoder, image, handle);
    if (length == 0) SetReason(p, "%s: the image item is empty", Label(item).c_str());
    if (length != 0) {
        DiagDiskInfo(p, item, length);
        if (int r = CheckFits(p, item, uint32_t(item->start), length, 4580)) {
            code = r;
        } else if (IsBootItem(item->sub)) {
            int readCode = 0;
            uint8_t* buffer = ReadBootItem(decoder, image, handle, length, &readCode);
            if (!buffer) {
                code = readCode ? readCode : 2211;
                SetReason(p, "%s: the boot item of %llu bytes cannot be read (code %d)",
                          Label(item).c_str(), Ull(length), code);
            } else {
                int r = PatchBootItem(buffer, uint32_t(length), item->sub, p->burnMode, device,
                                      card, image, &handle, decoder);
                if (r == 0)
                    r = WriteWholeBuffer(card, device, uint32_t(item->start), buffer,
                                         uint32_t(length));
                code = r == 0 ? 0 : BootFailure(r, 2211);
                if (r != 0)
                    SetReason(p, "%s: the boot item cannot be patched or written (code %d)",
                              Label(item).c_str(), r);
                std::free(buffer);
            }
        } else {
            static thread_local uint8_t transfer[kTransferBytes];
            CopyResult c = StreamCopy(card, device, uint32_t(item->start), length,
                                      ItemReader(decoder, image, handle), nullptr, nullptr,
                                      {2125, 2146, 2168}, transfer);
            if (c.code != 0 && !c.write)
                DiagError("sarnet_inter", __LINE__, __func__, "%s %s read failed %d\n", item->main,
                          item->sub, c.code);
            if (c.code != 0) CopyReason(p, item, c, "the image item");
            code = c.code == 0 ? 0 : 2211;
        }
    }
    if (code != 0) {
        card->CloseDevice(device);
        if (handle) decoder->CloseItem(image, handle);
        return code;
    }
    if (int r = CloseChecked(card, device, p, item, 4590)) {
        if (handle) decoder->CloseItem(image, handle);
        return r;
    }
    code = handle ? decoder->CloseItem(image, handle) : 0;
    if (code != 0)
        SetReason(p, "%s: closing the image item failed (%d)", Label(item).c_str(), code);
    ShowItemMessage(item, code == 0 ? MsgBurnSucess : MsgBurnFail, p);
    return code;
}

// The partition-table item from mbr_new.fex: its first 16 KiB, as many
// times as the file holds whole copies, 32 sectors apart.
int WriteTableFromMbrNew(ScriptItem* item, ToolParam* p, const CardDeviceTable* card, void* device,
                         const ChecksumTable* crc, void* context) {
    char path[VORLANE_MAX_PATH];
    if (VpWorkPath(path, sizeof path, "mbr_new.fex") != 0) {
        DiagError("sarnet_inter", __LINE__, __func__, "get Module Directory failed %d\n", errno);
        SetReason(p, "%s: the work directory cannot be determined", Label(item).c_str());
        return 2596;
    }
    FILE* file = std::fopen(path, "rb");
    if (!file) {
        DiagError("sarnet_inter", __LINE__, __func__, "cannot open %s: %s\n", path,
                  std::strerror(errno));
        SetReason(p, "%s: %s cannot be opened", Label(item).c_str(), path);
        return kMbrNewMissing;
    }
    static thread_local uint8_t table[kTableCopyBytes];
    std::memset(table, 0, sizeof table);
    const size_t got = std::fread(table, 1, sizeof table, file);
    uint64_t fileLength = 0;
    struct stat st;
    if (fstat(fileno(file), &st) == 0) fileLength = uint64_t(st.st_size);
    std::fclose(file);
    Diag("BurnDataWithCheck: start to write mbr to sd card, length = %d!\n", int(fileLength));
    Diag("Mbr start sectorPos = %d\n", item->start);
    if (fileLength < kTableCopyBytes || got != kTableCopyBytes) {
        // An empty or cut table file would leave the card without a table.
        DiagError("sarnet_inter", __LINE__, __func__, "%s holds no whole table copy (%llu bytes)\n",
                  path, static_cast<unsigned long long>(fileLength));
        SetReason(p, "%s: %s holds no whole 16 KiB table copy (%llu bytes)", Label(item).c_str(),
                  path, Ull(fileLength));
        return kMbrNewShort;
    }
    const uint64_t copies = fileLength / kTableCopyBytes;
    if (int r = CheckFits(p, item, uint32_t(item->start), copies * kTableCopyBytes, 4584)) return r;
    RecordLength(p, item, copies * kTableCopyBytes);
    for (uint64_t k = 0; k < copies; ++k) {
        if (crc->CrcUpdate(context, table, kTableCopyBytes) != 0) {
            SetReason(p, "%s: the checksum service failed", Label(item).c_str());
            return 2886;
        }
        const uint32_t sector = uint32_t(item->start) + uint32_t(32 * k);
        int r = card->WriteSectors(device, sector, kTableCopyBytes / kSectorBytes, table,
                                   kTableCopyBytes);
        if (r != 0) {
            Diag(Message(MsgWriteDiskSectorFailed), r);
            SetWriteReason(p, Label(item).c_str(), sector, r);
            return 2886;
        }
    }
    return 0;
}

int BurnDataWithCheck(ScriptItem* item, ToolParam* p, const Decoder64Table* decoder, void* image) {
    const ChecksumTable* crc = Checksum(p);
    if (!crc) return 2254;
    const CardDeviceTable* card = CardDevice(p);
    if (!card) return 2258;
    void* device = OpenCard(card, p);
    if (!device) {
        SetReason(p, "%s: the card cannot be opened", Label(item).c_str());
        ShowItemMessage(item, MsgBurnFail, p);
        return 2266;
    }
    void* handle = decoder->OpenItem(image, item->main, item->sub);
    if (!handle) {
        card->CloseDevice(device);
        SetReason(p, "%s: the image has no item %s/%s", Label(item).c_str(), item->main, item->sub);
        ShowItemMessage(item, MsgBurnFail, p);
        return 2272;
    }
    void* context = nullptr;
    int code = 2886;
    bool plain = false; // the item is written the plain way below
    uint64_t length = ItemSize(decoder, image, handle);
    if (length == 0) SetReason(p, "%s: the image item is empty", Label(item).c_str());
    if (length != 0) {
        DiagDiskInfo(p, item, length);
        SparseTarget target;
        target.limit = State(p).limit;
        target.limitName = State(p).limitName.c_str();
        target.drive = p->drive;
        const int sparse =
            BurnSparse(device, image, handle, decoder, uint32_t(item->start), card, &target);
        if (sparse == 0) {
            decoder->CloseItem(image, handle);
            if (int r = CloseChecked(card, device, p, item, 4591)) return r;
            ShowItemMessage(item, MsgBurnSucess, p);
            return 0;
        }
        if (!SparseNotSparse(sparse)) {
            // A sparse image whose expansion failed: its raw bytes are no partition.
            SetReason(p, "%s: %s", Label(item).c_str(), target.reason.c_str());
            card->CloseDevice(device);
            decoder->CloseItem(image, handle);
            return sparse;
        }
        // Not a sparse image: the plain way from the first byte.
        decoder->CloseItem(image, handle);
        handle = decoder->OpenItem(image, item->main, item->sub);
        length = handle ? ItemSize(decoder, image, handle) : 0;
        context = length ? crc->CrcBegin() : nullptr;
        if (context) {
            RecordLength(p, item, length);
            item->FileCRC = 0;
            plain = true;
        } else {
            SetReason(p, "%s: the item cannot be opened again or the checksum service failed",
                      Label(item).c_str());
        }
    }
    const bool fromMbrNew = SubIs(item->sub, kSubTable) &&
                            (WorkModeSelection() == 0 || p->res == TOOLPARAM_RES_FIRST_PART_EMPTY);
    if (plain && !fromMbrNew) {
        if (int r = CheckFits(p, item, uint32_t(item->start), length, 4581)) {
            code = r;
            plain = false;
        }
    }
    if (plain && IsBootItem(item->sub)) {
        int readCode = 0;
        uint8_t* buffer = ReadBootItem(decoder, image, handle, length, &readCode);
        if (!buffer) {
            code = readCode ? readCode : 2886;
            SetReason(p, "%s: the boot item of %llu bytes cannot be read (code %d)",
                      Label(item).c_str(), Ull(length), code);
        } else {
            int r = PatchBootItem(buffer, uint32_t(length), item->sub, p->burnMode, device, card,
                                  image, &handle, decoder);
            if (r == 0)
                r = WriteWholeBuffer(card, device, uint32_t(item->start), buffer, uint32_t(length));
            std::free(buffer);
            if (r == 0) {
                crc->CrcRelease(context);
                if (int c = CloseChecked(card, device, p, item, 4592)) {
                    if (handle) decoder->CloseItem(image, handle);
                    return c;
                }
                code = handle ? decoder->CloseItem(image, handle) : 0;
                if (code != 0)
                    SetReason(p, "%s: closing the image item failed (%d)", Label(item).c_str(),
                              code);
                ShowItemMessage(item, code == 0 ? MsgBurnSucess : MsgBurnFail, p);
                return code;
            }
            SetReason(p, "%s: the boot item cannot be patched or written (code %d)",
                      Label(item).c_str(), r);
            code = BootFailure(r, 2886);
        }
    } else if (plain) {
        if (fromMbrNew) {
            code = WriteTableFromMbrNew(item, p, card, device, crc, context);
        } else {
            static thread_local uint8_t transfer[kTransferBytes];
            CopyResult c = StreamCopy(card, device, uint32_t(item->start), length,
                                      ItemReader(decoder, image, handle), crc, context,
                                      {2886, 2886, 2886}, transfer);
            if (c.code != 0 && !c.write)
                DiagError("sarnet_inter", __LINE__, __func__, "%s %s read or checksum failed\n",
                          item->main, item->sub);
            if (c.code != 0) CopyReason(p, item, c, "the image item");
            code = c.code == 0 ? 0 : 2886;
        }
        if (code == 0) {
            int closed = decoder->CloseItem(image, handle);
            handle = nullptr;
            if (closed != 0) {
                SetReason(p, "%s: closing the image item failed (%d)", Label(item).c_str(), closed);
                code = closed;
            } else if (crc->CrcFinish(context, &item->FileCRC) != 0) {
                SetReason(p, "%s: the checksum service failed", Label(item).c_str());
                code = 2886;
            } else {
                crc->CrcRelease(context);
                Diag(Message(MsgFileCrc), item->main, item->sub, item->FileCRC);
                if (int r = CloseChecked(card, device, p, item, 4592)) return r;
                ShowItemMessage(item, MsgBurnSucess, p);
                return 0;
            }
        }
    }
    if (context) crc->CrcRelease(context);
    card->CloseDevice(device);
    if (handle) decoder->CloseItem(image, handle);
    return code;
}

int BurnImageFile(ScriptItem* item, ToolParam* p) {
    const bool mode2 = p->burnMode == 2;
    const CardDeviceTable* card = nullptr;
    if (mode2) {
        if (!Checksum(p)) return 1413;
        if (!(card = CardDevice(p))) return 1417;
    } else if (!(card = CardDevice(p))) {
        return 1773;
    }
    void* device = OpenCard(card, p);
    if (!device) {
        SetReason(p, "%s: the card cannot be opened", Label(item).c_str());
        ShowItemMessage(item, MsgBurnFail, p);
        return mode2 ? 1425 : 1778;
    }
    uint64_t size = 0;
    const bool known = FileSize(p->imagePath, &size);
    FILE* file = nullptr;
    int code = 0;
    if (known && size == 0) {
        code = mode2 ? 1432 : 1785;
        SetReason(p, "%s: the image file is empty", Label(item).c_str());
    } else if (!known || !(file = std::fopen(p->imagePath, "rb"))) {
        code = mode2 ? 1440 : 1792;
        SetReason(p, "%s: the image file cannot be opened", Label(item).c_str());
    } else if (!mode2 && size >> 32) {
        // Mode 1 counts the file in 32 bits: a longer file would be copied cut.
        DiagError("sarnet_inter", __LINE__, __func__,
                  "image file of %llu bytes needs burn mode 2\n",
                  static_cast<unsigned long long>(size));
        SetReason(p, "%s: an image file of %llu bytes (4 GiB or more) needs burn mode 2",
                  Label(item).c_str(), Ull(size));
        code = kImageFileTooLarge;
    } else {
        code = CheckFits(p, item, uint32_t(item->start), size, 4582);
    }
    if (code != 0) {
        if (file) std::fclose(file);
        card->CloseDevice(device);
        ShowItemMessage(item, MsgBurnFail, p);
        return code;
    }
    DiagDiskInfo(p, item, size);
    if (mode2) {
        RecordLength(p, item, size);
        item->FileCRC = 0;
    }
    static thread_local uint8_t transfer[kTransferBytes];
    CopyResult c = StreamCopy(
        card, device, uint32_t(item->start), size, FileReader(file), nullptr, nullptr,
        mode2 ? ShortReadCodes{1476, 1505, 1536} : ShortReadCodes{1806, 1825, 1845}, transfer);
    if (c.code != 0) {
        if (!c.write)
            DiagError("sarnet_inter", __LINE__, __func__, "image file read short %d\n", c.code);
        CopyReason(p, item, c, "the image file");
        card->CloseDevice(device);
        std::fclose(file);
        return mode2 ? 1729 : 1888;
    }
    if (mode2) {
        // The image file itself is not run through the checksum service: its
        // container checksums are verified once per run before any card.
        Diag(Message(MsgFileCrc), item->main, item->sub, item->FileCRC);
        item->DataCRC = item->FileCRC;
        Diag(Message(MsgDataCrc), item->main, item->sub, item->DataCRC);
    }
    std::fclose(file);
    if (int r = CloseChecked(card, device, p, item, 4593)) return r;
    ShowItemMessage(item, MsgBurnSucess, p);
    return 0;
}

// The per-card data file: thisdata.fex<drive>, or thisdata.fex, in the
// directory of the work path.
std::string DataFilePath(const ToolParam* p) {
    const std::string dir = WorkPathDirectory(p);
    std::string path = dir + "thisdata.fex" + p->drive;
    FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) return dir + "thisdata.fex";
    std::fclose(file);
    return path;
}

int BurnDataFile(ScriptItem* item, ToolParam* p) {
    const std::string path = DataFilePath(p);
    FILE* file = nullptr;

    int code = 0;
    void* device = nullptr;
    const CardDeviceTable* card = CardDevice(p);
    uint64_t size = 0;
    if (!card) {
        code = 3194;
    } else if (!(device = OpenCard(card, p))) {
        code = 3199;
        SetReason(p, "%s: the card cannot be opened", Label(item).c_str());
    } else {
        const bool known = FileSize(path.c_str(), &size);
        if (known && size == 0) {
            code = 3225;
            SetReason(p, "%s: %s is empty", Label(item).c_str(), path.c_str());
        } else if (!known || !(file = std::fopen(path.c_str(), "rb"))) {
            code = 3233;
            SetReason(p, "%s: %s cannot be opened", Label(item).c_str(), path.c_str());
        } else {
            code = CheckFits(p, item, uint32_t(item->start), size, 4583);
        }
    }
    if (code == 0) {
        DiagDiskInfo(p, item, size);
        static thread_local uint8_t transfer[kTransferBytes];
        CopyResult c = StreamCopy(card, device, uint32_t(item->start), size, FileReader(file),
                                  nullptr, nullptr, {3255, 3275, 3296}, transfer);
        if (c.code != 0) CopyReason(p, item, c, "the data file");
        code = c.code;
    }
    if (file) std::fclose(file);
    if (device) {
        if (code == 0)
            code = CloseChecked(card, device, p, item, 4594);
        else
            card->CloseDevice(device);
    }
    if (code != 0) {
        DiagError("sarnet_inter", __LINE__, __func__, "data file %s failed %d\n", path.c_str(),
                  code);
        ShowItemMessage(item, MsgBurnFail, p);
        return code;
    }
    ShowItemMessage(item, MsgBurnSucess, p);
    return 0;
}

// The number of bytes an item will put on the card, measured before the
// first write: file sizes, the expanded size of a sparse item (from its
// header; the expansion itself is bounded again chunk by chunk), the table
// copies of mbr_new.fex, the length of any other image item. 0 = unknown
// (the writer then fails the item itself).
uint64_t PlannedBytes(const ScriptItem* item, const ToolParam* p, const Decoder64Table* decoder,
                      void* image) {
    uint64_t size = 0;
    if (IsImageFile(item)) return FileSize(p->imagePath, &size) ? size : 0;
    if (IsDataFile(item)) return FileSize(DataFilePath(p).c_str(), &size) ? size : 0;
    if (p->burnMode == 2 && SubIs(item->sub, kSubTable) &&
        (WorkModeSelection() == 0 || p->res == TOOLPARAM_RES_FIRST_PART_EMPTY)) {
        char path[VORLANE_MAX_PATH];
        if (VpWorkPath(path, sizeof path, "mbr_new.fex") != 0 || !FileSize(path, &size)) return 0;
        return size / kTableCopyBytes * kTableCopyBytes;
    }
    void* handle = decoder->OpenItem(image, item->main, item->sub);
    if (!handle) return 0;
    size = ItemSize(decoder, image, handle);
    uint8_t header[28] = {};
    if (p->burnMode == 2 && size > sizeof header &&
        ReadItemBytes(decoder, image, handle, header, sizeof header) == sizeof header &&
        Le32(header) == 0xED26FF3Au) {
        // Sparse: total blocks x block size.
        size = uint64_t(Le32(header + 16)) * Le32(header + 12);
    }
    decoder->CloseItem(image, handle);
    return size;
}

uint64_t ItemBytes(const ToolParam* p, const ScriptItem* items, uint32_t i) {
    return ItemLength(p, items, i);
}

// Checks the whole layout before the first write: no item over the DOS
// table and the magic block (sectors 0-15), past the card's end, past its
// partition, over the next item or over the boot0 copy at sector 256, and
// (startup cards) no partition of the table past the card's end. Records
// each item's limit for the writers. 0, or the code of the first fault.
int PlanLayout(ToolParam* p, ScriptItem* items, uint32_t count, bool toc0CardExists,
               const Decoder64Table* decoder, void* image, std::vector<uint64_t>* limits,
               std::vector<std::string>* limitNames) {
    RunState& s = State(p);
    const CardDeviceTable* card = CardDevice(p);
    if (card && card->GetDeviceSize) {
        if (void* device = OpenCard(card, p)) {
            s.cardSectors = card->GetDeviceSize(device) / kSectorBytes;
            card->CloseDevice(device);
        }
    }
    const uint64_t cardEnd = s.cardSectors;
    if (cardEnd && s.tableDescribesCard) {
        for (const TablePartition& part : s.partitions) {
            const uint64_t end = part.start + (part.length ? part.length : 1);
            if (end > cardEnd) {
                SetReason(p,
                          "partition table: partition %s (sectors %llu-%llu) lies past the card "
                          "end (the card has %llu sectors)",
                          part.name.c_str(), Ull(part.start), Ull(end - 1), Ull(cardEnd));
                return 4556;
            }
        }
    }
    auto skipped = [&](uint32_t i) { return toc0CardExists && SubIs(items[i].sub, kSubToc0); };
    // The boot0 copy goes to sector 256 beside a TOC0 item on product cards.
    uint64_t boot0End = 0;
    if (p->burnMode == 2 && WorkModeSelection() == 0) {
        for (uint32_t i = 0; i < count; ++i) {
            if (skipped(i) || !(SubIs(items[i].sub, kSubToc0) || SubIs(items[i].sub, kSubToc0Card)))
                continue;
            if (void* h = decoder->OpenItem(image, "12345678", "1234567890BOOT_0")) {
                boot0End = 256 + SectorsOf(ItemSize(decoder, image, h));
                decoder->CloseItem(image, h);
            }
            break;
        }
    }
    limits->assign(count, cardEnd && cardEnd < (1ull << 32) ? cardEnd : (1ull << 32));
    limitNames->assign(count, cardEnd ? "card end" : "card sector 2^32");
    // The end of everything planned so far, and the item that reaches it: no
    // item may start inside any earlier one, also when one with an unknown
    // length or a skipped one lies between them.
    uint64_t previousEnd = 0;
    const ScriptItem* reaching = nullptr;
    for (uint32_t i = 0; i < count; ++i) {
        ScriptItem* item = &items[i];
        const std::string label = Label(item);
        if (item->start < 16) {
            SetReason(p,
                      "%s: starts at sector %d, inside the partition table and magic block "
                      "(sectors 0-15)",
                      label.c_str(), item->start);
            return 4550;
        }
        uint64_t start = uint32_t(item->start);
        if (start < previousEnd) {
            if (IsDataFile(item)) {
                start = previousEnd; // the data file moves behind (as the items pass does)
            } else {
                SendText(p, "Burn ([%s] strar pos = %d sec)Error.", item->commchs, item->start);
                SendText(p,
                         "Start pos over the step[%s](start:%d(sec) + length:%d (sec) = %d(sec) > "
                         "%d sec.\n",
                         reaching->commchs, reaching->start,
                         int(previousEnd - uint32_t(reaching->start)), int(previousEnd),
                         item->start);
                SetReason(p,
                          "%s: starts at sector %d, inside the items before it (%s ends at "
                          "sector %llu)",
                          label.c_str(), item->start, Label(reaching).c_str(),
                          Ull(previousEnd - 1));
                return 663;
            }
        }
        const uint64_t bytes = skipped(i) ? 0 : PlannedBytes(item, p, decoder, image);
        const uint64_t end = start + SectorsOf(bytes);
        if (end > previousEnd) {
            previousEnd = end;
            reaching = item;
        }
        if (bytes == 0) continue;
        if (cardEnd && end > cardEnd) {
            SetReason(p, "%s: sectors %llu-%llu lie past the card end (the card has %llu sectors)",
                      label.c_str(), Ull(start), Ull(end - 1), Ull(cardEnd));
            return 4552;
        }
        const uint64_t partEnd = i < s.partitionEnd.size() ? s.partitionEnd[i] : 0;
        if (partEnd) {
            if (end > partEnd) {
                SetReason(p,
                          "%s: sectors %llu-%llu do not fit its partition (it ends at sector %llu)",
                          label.c_str(), Ull(start), Ull(end - 1), Ull(partEnd - 1));
                return 4554;
            }
            if (partEnd < (*limits)[i]) {
                (*limits)[i] = partEnd;
                (*limitNames)[i] = "partition end";
            }
        }
        if (boot0End && start < boot0End && end > 256) {
            SetReason(p, "%s: sectors %llu-%llu overlap the boot0 copy (sectors 256-%llu)",
                      label.c_str(), Ull(start), Ull(end - 1), Ull(boot0End - 1));
            return 4555;
        }
        if (i + 1 < count && !IsDataFile(&items[i + 1])) {
            // The next item's start bounds this one (an overlap fails at the next item).
            const ScriptItem* next = &items[i + 1];
            const uint64_t nextStart = next->start < 0 ? 0 : uint64_t(uint32_t(next->start));
            if (nextStart > start && nextStart < (*limits)[i]) {
                (*limits)[i] = nextStart;
                (*limitNames)[i] = "next item " + Label(next);
            }
        }
    }
    return 0;
}

} // namespace

int BurnItem(ScriptItem* item, const Decoder64Table* decoder, ToolParam* param, void* image) {
    if (!item || !param) return 1290;
    const bool fileItem = IsImageFile(item) || IsDataFile(item);
    int box = -1, code = 0;
    if (fileItem && item->type != 0) {
        box = item->type == 1 ? MsgDataTypeL1 : item->type == 2 ? MsgDataTypeL2 : MsgNotSupport;
        code = item->type == 1 ? 1301 : item->type == 2 ? 1306 : 1311;
    } else if (!fileItem && item->type != 1) {
        box = item->type == 0 ? MsgDataTypeRaw : item->type == 2 ? MsgDataTypeL2 : MsgNotSupport;
        code = item->type == 0 ? 1320 : item->type == 2 ? 1328 : 1333;
    }
    if (code != 0) {
        SetReason(param, "%s: data type %d is not supported for this item", Label(item).c_str(),
                  item->type);
        ShowBox(box, MsgFail);
        return code;
    }
    if (param->burnMode != 1 && param->burnMode != 2) return 1368;
    if (IsImageFile(item)) return BurnImageFile(item, param);
    if (IsDataFile(item)) return BurnDataFile(item, param);
    if (!decoder) return 1290;
    return param->burnMode == 1 ? BurnData(item, param, decoder, image)
                                : BurnDataWithCheck(item, param, decoder, image);
}

int BurnItems(ToolParam* param) {
    if (!param) return 594;
    if (param->scriptInfoSize != sizeof(ScriptInfo) || !param->scriptInfo) return 597;
    ScriptInfo* info = static_cast<ScriptInfo*>(param->scriptInfo);
    const Decoder64Table* decoder =
        static_cast<const Decoder64Table*>(FindInterface(param, VORLANE_IID_DECODER64));
    if (!decoder) return 601;
    const uint32_t count = info->items ? info->steps : 0;
    if (count > kMagicMaxItems) {
        // Refused before the first write: the magic block holds 62 item records.
        SendText(param, "Too many items (%u) in the script: at most %u fit the magic block.", count,
                 kMagicMaxItems);
        SetReason(param, "script: %u items, at most %u fit the magic block", count, kMagicMaxItems);
        return kTooManyItems;
    }
    void* image = decoder->OpenImage(param->imagePath);
    if (!image) {
        SetReason(param, "the image %s cannot be opened", param->imagePath);
        return 605;
    }

    ScriptItem* items = info->items;
    bool toc0CardExists = false;
    for (uint32_t i = 0; i < count; ++i) {
        if (SubIs(items[i].sub, kSubToc0Card)) {
            Diag("Matches TOC0_sdcard00000, sub:%s, i:%d", items[i].sub, int(i));
            toc0CardExists = true;
        }
    }
    SetWorkModeSelection(WorkModeFromScriptMode(info->mode));

    std::vector<uint64_t> limits;
    std::vector<std::string> limitNames;
    if (int r =
            PlanLayout(param, items, count, toc0CardExists, decoder, image, &limits, &limitNames)) {
        decoder->CloseImage(image);
        return r;
    }

    const int step = count ? int(100 / (2 * count)) : 0;
    for (uint32_t i = 0; i < count; ++i) {
        ScriptItem* item = &items[i];
        if (i > 0) {
            // Second line behind the plan: the lengths really written, rounded up.
            const ScriptItem* prev = &items[i - 1];
            const uint64_t end =
                uint64_t(uint32_t(prev->start)) + SectorsOf(ItemBytes(param, items, i - 1));
            if (end > uint64_t(uint32_t(item->start))) {
                if (IsDataFile(item)) {
                    Diag("fix[%s]startpos(sector):%d --> %d", item->main, item->start, int(end));
                    item->start = int32_t(end);
                } else {
                    SendText(param, "Burn ([%s] strar pos = %d sec)Error.", item->commchs,
                             item->start);
                    SendText(param,
                             "Start pos over the step[%s](start:%d(sec) + length:%d (sec) = "
                             "%d(sec) > %d sec.\n",
                             prev->commchs, prev->start,
                             int(SectorsOf(ItemBytes(param, items, i - 1))), int(end), item->start);
                    SetReason(param,
                              "%s: starts at sector %d, inside %s (which ends at sector %llu)",
                              Label(item).c_str(), item->start, Label(prev).c_str(), Ull(end - 1));
                    decoder->CloseImage(image);
                    return 663;
                }
            }
        }
        if (SubIs(item->sub, kSubToc0)) {
            Diag("Matches TOC0_00000000000, sub:%s, i:%d", item->sub, int(i));
            if (toc0CardExists) {
                Diag("Matches TOC0_sdcard00000, is_toc0_sdcard_exist:%d", 1);
                continue;
            }
        }
        {
            RunState& s = State(param);
            s.limit = limits[i];
            s.limitName = limitNames[i];
        }
        ShowItemMessage(item, MsgIsBurning, param);
        Diag("Start to burn[%s] [%s]", item->commchs, item->commen);
        const int r = BurnItem(item, decoder, param, image);
        if (r != 0) {
            SetReason(param, "%s: writing the item failed (code %d)", Label(item).c_str(), r);
            decoder->CloseImage(image);
            return r;
        }
        param->progress += step;
        SendProgress(param);
    }
    decoder->CloseImage(image);
    return 0;
}

} // namespace vorlane::sarnet
