// Internal interfaces of the card-writing plug-in, shared by its units.
#pragma once

#include "LibraryTables.h"
#include "ScriptInfo.h"
#include "ServiceTables.h"
#include "ToolParam.h"

#include <cstdint>
#include <string>
#include <vector>

#define SARNET_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))

namespace vorlane::sarnet {

// ---- Messages (Messages.cpp) ---------------------------------------------
// Indices into the message table (31 slots, same index in every language).
enum MessageId {
    MsgStartBurning = 0,
    MsgInvalidParameter = 1,
    MsgImageFileInvalid = 2,
    MsgScriptInvalid = 3,
    MsgBurnEnd = 4,
    MsgBurnFailed = 5,
    MsgFileNotExist = 6,
    MsgMagicComplete = 7,
    MsgMagicFailed = 8,
    MsgCheckComplete = 9,
    MsgCheckFailed = 10,
    MsgBurnSucess = 11,
    MsgBurnFail = 12,
    MsgError = 13,
    MsgFail = 14,
    MsgInvalidParameterBox = 15,
    MsgDataTypeL1 = 16,
    MsgDataTypeL2 = 17,
    MsgNotSupport = 18,
    MsgDataTypeRaw = 19,
    MsgCardCheckEntry = 20,
    MsgIsValidImage = 21,
    MsgIsValidInterface = 22,
    MsgWriteDiskSectorFailed = 23,
    MsgDiskInfo = 24,
    MsgFileCrc = 25,
    MsgReadDiskSectorFailed = 26,
    MsgDataCrc = 27,
    MsgDataNotMatch = 28,
    MsgDeviceOpenFailed = 29,
    MsgIsBurning = 30,
    MessageCount = 31
};

// Chooses the table from the code page (950 Traditional, 936 Simplified,
// else English) and keeps both process-wide.
void ChooseMessageTable(unsigned codePage);
unsigned CurrentCodePage();
// Message `id` of the current table (English until a run chose one).
const char* Message(int id);

// Diagnostic line (1024-byte buffer, longer output cut) to the debugger output.
void Diag(const char* format, ...) SARNET_PRINTF(1, 2);
// "ERROR:%s[%d]\nFUNC:%s:%s\n" with unit, line, function and the formatted text.
void DiagError(const char* unit, int line, const char* function, const char* format, ...)
    SARNET_PRINTF(4, 5);

// Notifications to param->notifyWindow (WM_CARD_NOTIFY, synchronous).
// Formats `message` (at most 255 characters) and sends NotifyText.
void SendText(ToolParam* param, const char* format, ...) SARNET_PRINTF(2, 3);
void SendProgress(ToolParam* param); // progress already increased
void SendDone(ToolParam* param);
void SendMagicFailed(ToolParam* param); // message already set
void SendBurnFailed(ToolParam* param);  // message already set
// "[" + label + "]" + message `id`; the label is commchs on code page 936, else commen.
void ShowItemMessage(const ScriptItem* item, int id, ToolParam* param);
// Modal box, no owner, OK button, text and caption from the current table.
void ShowBox(int textId, int captionId);

// ---- Parameter block (sarnet_inter.cpp) -------------------------------------
// The table of the entry whose id has the same first 36 bytes; null when the
// id is not exactly 36 characters, when none matches or its table is null.
void* FindInterface(const ToolParam* param, const char* id);

// Process-wide work-mode selection: -1 (as bromrun), 0 product, 1 bromrun,
// 2 burnkey; set by the items pass from the script mode.
int WorkModeSelection();
void SetWorkModeSelection(int selection);
int WorkModeFromScriptMode(int scriptMode);

// ---- Script (ScriptMan.cpp) ----------------------------------------------------
class ScriptMan {
  public:
    // Fills param->scriptInfo from `scriptPath`; see ScriptMan.cpp for codes.
    int ParseScriptInfo(ToolParam* param, const char* scriptPath);
};

// ---- Sparse expansion (BurnSparse.cpp) ------------------------------------------
// What the expansion may write: sectors below `limit` (named `limitName` in
// a reason, e.g. "partition end"); `reason` receives why it failed.
struct SparseTarget {
    uint64_t limit = uint64_t(1) << 32; // WriteSectors takes a 32-bit sector
    const char* limitName = "card sector 2^32";
    std::string reason;
    char drive = 0; // names the sector the card refused in a write's failure
};
// True for the codes after which the item is no sparse image at all and is
// written the plain way; every other non-zero code fails the item.
bool SparseNotSparse(int code);
int BurnSparse(void* device, void* image, void* item, const Decoder64Table* decoder,
               uint32_t firstSector, const CardDeviceTable* card, SparseTarget* target = nullptr);

// ---- Items, boot loaders, magic block, table update --------------------------------
int BurnItems(ToolParam* param);        // BurnItems.cpp
int WriteMagic(ToolParam* param);       // BootItem.cpp
int UpdateMbrFexFile(ToolParam* param); // MbrUpdate.cpp

// ---- Item writers and boot loaders (BurnItems.cpp, BootItem.cpp) -------------------
// Additive checksum stamp of the boot headers.
constexpr uint32_t kHeaderSumStamp = 0x5F0A6C39u;
// Boot items and the boot0 copy are held whole in memory, at most this long.
constexpr uint32_t kMaxBootItemBytes = 64u * 1024u * 1024u;
// True for the sub types of the boot items that are patched in memory.
bool IsBootItem(const char* sub);
// HeaderSum of a header block of `available` bytes: 0, or non-zero when the
// block is too short for its fields (nothing is changed then).
int HeaderSum(uint8_t* block, uint32_t available, uint32_t lengthOffset, uint32_t sumOffset);
// Patches a boot item held in `buffer` (`length` bytes) for the work-mode
// selection; for TOC0 items in product selection with burn mode 2 it also
// writes the boot0 copy at sector 256 and replaces *itemHandle by the boot0
// item's handle (null when that could not be opened). Codes in BootItem.cpp.
int PatchBootItem(uint8_t* buffer, uint32_t length, const char* sub, int burnMode, void* device,
                  const CardDeviceTable* card, void* image, void** itemHandle,
                  const Decoder64Table* decoder);
// True for PatchBootItem's own bad-input codes (returned by the writers as they are).
bool IsBootInputError(int code);
int WriteMagicBlock(ToolParam* param, const void* buffer, uint32_t length, uint32_t firstSector);
// Writes a buffer held whole in memory from `firstSector`: 64 KiB transfers,
// then the rest in one call (sector count rounded down, the exact byte count).
// 0, or the card's error code (logged).
int WriteWholeBuffer(const CardDeviceTable* card, void* device, uint32_t firstSector,
                     const uint8_t* buffer, uint32_t length);
// One item: data-type rule, then the writer for the burn mode.
int BurnItem(ScriptItem* item, const Decoder64Table* decoder, ToolParam* param, void* image);

// ---- Messages, parameter block and sparse stream: additions (sarnet1) ---------------
// Sets `message` (formatted, at most 255 bytes, never ending inside a UTF-8
// character) without sending a notification.
void SetMessage(ToolParam* param, const char* format, ...) SARNET_PRINTF(2, 3);
// Modal box, no owner, OK button, with a text and caption of the caller's.
void ShowBoxText(const char* text, const char* caption);

// Sparse expansion with stream buffers of `bufferSize` bytes each (at least
// 1024; BurnSparse uses kSparseStreamBuffer). Codes in BurnSparse.cpp.
constexpr uint32_t kSparseStreamBuffer = 104857600u; // 100 MiB
int BurnSparseBuffered(void* device, void* image, void* item, const Decoder64Table* decoder,
                       uint32_t firstSector, const CardDeviceTable* card, uint32_t bufferSize,
                       SparseTarget* target = nullptr);

// ---- Per-run state (RunState.cpp) --------------------------------------------------
// A partition of the table as the script parser read it (absolute sectors).
struct TablePartition {
    std::string name;
    uint64_t start = 0;  // first sector on the card
    uint64_t length = 0; // sectors; 0 = up to the card's end
};
struct RunState {
    std::string reason;              // why the run failed, in English words
    uint64_t cardSectors = 0;        // capacity of the card; 0 = not known
    bool tableDescribesCard = false; // startup card: the table's partitions lie on the card
    std::vector<TablePartition> partitions;
    // Per item (index of ScriptInfo::items): the first sector behind the
    // partition the item fills (0 = none known), and the item's 64-bit length
    // in bytes once the items pass measured it.
    std::vector<uint64_t> partitionEnd;
    std::vector<uint64_t> length;
    std::vector<bool> measured;
    // Set by the script parser when the script cannot be used (its code;
    // the reason is recorded with it); 0 = parsed.
    int scriptFailure = 0;
    // The item being written may not reach this sector (named `limitName`
    // in a reason): the end of its partition, the next item or the card.
    uint64_t limit = uint64_t(1) << 32;
    std::string limitName = "card sector 2^32";
};
// The state of the run of `param` (created on first use; released by ReleaseState).
RunState& State(const ToolParam* param);
void ReleaseState(const ToolParam* param);
// Records the reason of a failure; the first reason of a run is kept.
void SetReason(const ToolParam* param, const char* format, ...) SARNET_PRINTF(2, 3);
std::string Reason(const ToolParam* param);
// The card layer gathers writes and writes them behind the card tool, so a
// write error can surface at a later write or at the close: the sector it
// names is the one the card refused. False when the card layer knows of no
// failed write to `drive`.
bool RefusedSector(char drive, uint64_t* sector, int* error);
// Records "<what>: writing sector N failed (error E)", N and E being the
// refused sector and its error where the card layer knows them, else
// `sector` and `error`.
void SetWriteReason(const ToolParam* param, const char* what, uint64_t sector, int error);
// A close failed: when the card layer knows of a refused write, records it
// as SetWriteReason does and returns true; false leaves the reason to the
// caller.
bool SetRefusedWriteReason(const ToolParam* param, const char* what);
// Item `index`'s length in bytes: the 64-bit value the items pass measured,
// else the record's 32-bit field.
uint64_t ItemLength(const ToolParam* param, const ScriptItem* items, uint32_t index);
// The item's English label (the Chinese one, or main/sub, when it is empty).
std::string Label(const ScriptItem* item);
// The decoder behind the 64-bit table may be the 32-bit one: its sizes and
// counts are taken as their low words unless the table says it is 64-bit.
bool WideValues(const Decoder64Table* decoder);
uint64_t ItemSize(const Decoder64Table* decoder, void* image, void* item);
uint64_t ReadItemBytes(const Decoder64Table* decoder, void* image, void* item, void* buffer,
                       uint32_t length);
constexpr uint64_t SectorsOf(uint64_t bytes) {
    return bytes / 512 + (bytes % 512 != 0);
}

} // namespace vorlane::sarnet
