/*
 * Backs the burn tests with in-process fakes: a decoder that serves registered items from memory,
 * a card device that logs each WriteSectors call and passes it on to the virtual card, a chained
 * CRC-32 checksum, and Block, which builds a ToolParam wired to those tables. Tests register an
 * image's items by path, then build a Block, which clears that drive letter's write log and any
 * injected failure. They push script items and call Attach, run the code under test, and then read
 * Writes, OpenCount, OpenHandles and the collected notes. One mutex guards the image registry, the
 * open counts and the card logs.
 */
#include "BurnFakes.h"

#include "SarnetInternal.h"

#include <strings.h>

#include <cstring>

namespace vorlane::test::burn {

namespace {

struct Image {
    std::vector<FakeItem> items;
    std::map<std::string, int> opens;
};

// Read cursor for one open item. It points into its Image's item vector, so the image must stay
// registered until the handle is closed.
struct Handle {
    const FakeItem* item;
    size_t position;
};

std::mutex g_lock;
std::map<std::string, Image*> g_images;
// Rises in OpenItem and falls in CloseItem, so OpenHandles shows whether every opened item was
// closed.
std::atomic<int> g_handles{0};

// The image handle is the registered Image itself. A null path is looked up as the empty string,
// and an unknown path gives null.
void* OpenImage(const char* path) {
    std::lock_guard<std::mutex> lock(g_lock);
    auto it = g_images.find(path ? path : "");
    return it == g_images.end() ? nullptr : it->second;
}

// Main and sub match without regard to case, and the first matching item wins. Each success counts
// one open under the item's own spelling and hands out a new Handle, which CloseItem deletes.
void* OpenItem(void* image, const char* main, const char* sub) {
    std::lock_guard<std::mutex> lock(g_lock);
    auto* img = static_cast<Image*>(image);
    for (const FakeItem& item : img->items) {
        if (strcasecmp(item.main.c_str(), main) == 0 && strcasecmp(item.sub.c_str(), sub) == 0) {
            ++img->opens[item.main + "/" + item.sub];
            ++g_handles;
            return new Handle{&item, 0};
        }
    }
    return nullptr;
}

uint64_t GetItemSize(void*, void* item) {
    return static_cast<Handle*>(item)->item->data.size();
}

// The request is high:low taken as 64 bits and is cut to what is left. A 70000-byte item read in
// 65536-byte requests yields 65536, then 4464, then 0.
uint64_t ReadItem(void*, void* item, void* buffer, uint32_t low, uint32_t high) {
    auto* h = static_cast<Handle*>(item);
    const uint64_t want = uint64_t(high) << 32 | low;
    const size_t left = h->item->data.size() - h->position;
    const size_t n = want < left ? size_t(want) : left;
    std::memcpy(buffer, h->item->data.data() + h->position, n);
    h->position += n;
    return n;
}

int CloseItem(void*, void* item) {
    delete static_cast<Handle*>(item);
    --g_handles;
    return 0;
}

int CloseImage(void*) {
    return 0;
}

uint32_t ValueBits() {
    return 64;
}

const Decoder64Table kDecoder = {OpenImage, OpenItem,   GetItemSize, ReadItem,
                                 CloseItem, CloseImage, nullptr,     ValueBits};

// Per drive letter: every WriteSectors call in order, plus one injected failure. A failError of 0
// means no failure.
struct CardLog {
    std::vector<WriteCall> calls;
    uint32_t failSector = 0;
    int failError = 0;
};
std::map<char, CardLog> g_cards;

void* OpenDevice(int letter, uint32_t, int) {
    return VpCardOpen(char(letter), 1, nullptr, 0);
}

// The call is logged before the failure test, so a failed write still shows in Writes. Only a
// write that begins exactly at failSector fails. The offset is computed in 64 bits because sector
// 8388608 × 512 is 4 GiB.
int WriteSectors(void* device, uint32_t first, uint32_t count, const void* buffer, uint32_t bytes) {
    auto* card = static_cast<VpCard*>(device);
    {
        std::lock_guard<std::mutex> lock(g_lock);
        CardLog& log = g_cards[VpCardLetter(card)];
        log.calls.push_back({first, count, bytes});
        if (log.failError && log.failSector == first) return log.failError;
    }
    return VpCardWrite(card, uint64_t(first) * 512, buffer, bytes);
}

int ReadSectors(void*, uint32_t, uint32_t, void*, uint32_t) {
    return 1;
}

int CloseDevice(void* device) {
    return VpCardClose(static_cast<VpCard*>(device));
}

uint64_t GetDeviceSize(void* device) {
    return VpCardSize(static_cast<VpCard*>(device));
}

const CardDeviceTable kCard = {OpenDevice, WriteSectors, ReadSectors, CloseDevice, GetDeviceSize};

// Each checksum run keeps one heap uint32_t. It starts at 0, each update chains Crc32 from the
// previous value, Finish reports the value and Release frees it.
void* CrcBegin() {
    return new uint32_t(0);
}
// Returning null makes the checksum start fail for Blocks built with FailingChecksum.
void* CrcBeginFails() {
    return nullptr;
}
int CrcUpdate(void* context, const void* data, uint32_t length) {
    auto* crc = static_cast<uint32_t*>(context);
    *crc = Crc32(data, length, *crc);
    return 0;
}
int CrcFinish(void* context, uint32_t* out) {
    *out = *static_cast<uint32_t*>(context);
    return 0;
}
int CrcRelease(void* context) {
    delete static_cast<uint32_t*>(context);
    return 0;
}
const ChecksumTable kCrc = {CrcBegin, CrcUpdate, CrcFinish, CrcRelease};
const ChecksumTable kCrcFails = {CrcBeginFails, CrcUpdate, CrcFinish, CrcRelease};

// Zeroed table given for the OSTRAND, config-parser and SUM slots in Block.
const int kDummyTable[16] = {};

// Records each WM_CARD_NOTIFY as a Note on the Block given as the window context. lParam carries
// the ToolParam whose message and progress are copied, and other messages are ignored.
LRESULT OnNotify(HWND, unsigned message, WPARAM wParam, LPARAM lParam, void* context) {
    if (message != WM_CARD_NOTIFY) return 0;
    auto* block = static_cast<Block*>(context);
    const auto* p = reinterpret_cast<const ToolParam*>(lParam);
    block->notes.push_back({int(wParam), p->message, p->progress});
    return 0;
}

} // namespace

// Deletes and replaces any image already registered at the path.
void RegisterImage(const std::string& path, std::vector<FakeItem> items) {
    std::lock_guard<std::mutex> lock(g_lock);
    auto* image = new Image;
    image->items = std::move(items);
    delete g_images[path];
    g_images[path] = image;
}

void UnregisterImage(const std::string& path) {
    std::lock_guard<std::mutex> lock(g_lock);
    auto it = g_images.find(path);
    if (it == g_images.end()) return;
    delete it->second;
    g_images.erase(it);
}

// Returns zero for an unknown path or key. The key is not case-folded, so main and sub must be
// spelled as the registered item spells them.
int OpenCount(const std::string& path, const std::string& main, const std::string& sub) {
    std::lock_guard<std::mutex> lock(g_lock);
    auto it = g_images.find(path);
    if (it == g_images.end()) return 0;
    auto o = it->second->opens.find(main + "/" + sub);
    return o == it->second->opens.end() ? 0 : o->second;
}

int OpenHandles() {
    return g_handles.load();
}

const Decoder64Table* FakeDecoder() {
    return &kDecoder;
}
const CardDeviceTable* FakeCardDevice() {
    return &kCard;
}
const ChecksumTable* FakeChecksum() {
    return &kCrc;
}
const ChecksumTable* FailingChecksum() {
    return &kCrcFails;
}

std::vector<WriteCall> Writes(char letter) {
    std::lock_guard<std::mutex> lock(g_lock);
    return g_cards[letter].calls;
}

void ResetWrites(char letter) {
    std::lock_guard<std::mutex> lock(g_lock);
    g_cards[letter] = CardLog{};
}

// Lasts until ResetWrites, which every Block constructor calls, so set it after building the Block
// for that letter.
void FailWritesAt(char letter, uint32_t sector, int error) {
    std::lock_guard<std::mutex> lock(g_lock);
    g_cards[letter].failSector = sector;
    g_cards[letter].failError = error;
}

// workPath becomes workDir/<letter> and scriptPath becomes workDir/script.cfg<letter>. snprintf
// cuts any string that is longer than its field.
Block::Block(char letter, int burnMode, const std::string& workDir, const std::string& imagePath,
             const Decoder64Table* decoder, const CardDeviceTable* card, const ChecksumTable* crc) {
    param.version = TOOLPARAM_VERSION;
    param.size = sizeof(ToolParam);
    param.magic = TOOLPARAM_MAGIC;
    param.burnMode = burnMode;
    std::snprintf(param.workPath, sizeof param.workPath, "%s/%c", workDir.c_str(), letter);
    std::snprintf(param.imagePath, sizeof param.imagePath, "%s", imagePath.c_str());
    std::snprintf(param.scriptPath, sizeof param.scriptPath, "%s/script.cfg%c", workDir.c_str(),
                  letter);
    param.drive = letter;
    const char* ids[TOOLPARAM_INTERFACE_COUNT] = {VORLANE_IID_CHECKSUM,      VORLANE_IID_DECODER64,
                                                  VORLANE_IID_CARD_DEVICE,   VORLANE_IID_OSTRAND,
                                                  VORLANE_IID_CONFIG_PARSER, VORLANE_IID_SUM};
    // tables[i] is paired with ids[i]. The decoder, card and checksum tables may be null for tests
    // of a missing interface.
    const void* tables[TOOLPARAM_INTERFACE_COUNT] = {crc,         decoder,     card,
                                                     kDummyTable, kDummyTable, kDummyTable};
    for (int i = 0; i < TOOLPARAM_INTERFACE_COUNT; ++i) {
        std::memcpy(entries[i].id, ids[i], VORLANE_IID_LENGTH);
        entries[i].table = const_cast<void*>(tables[i]);
    }
    // param.interfaces points into this Block, so param is usable only while the Block lives.
    param.interfaces = entries;
    param.interfaceCount = TOOLPARAM_INTERFACE_COUNT;
    window = VpCreateWindow(OnNotify, this);
    param.notifyWindow = window;
    ResetWrites(letter);
}

Block::~Block() {
    vorlane::sarnet::ReleaseState(&param); // the next block may reuse this address
    VpDestroyWindow(window);
}

// Call this after the last push to items, because info.items points at the vector's storage and a
// later push may move it. An empty list gives 0 steps and a null pointer.
void Block::Attach(uint16_t mode) {
    info.version = SCRIPT_VERSION;
    info.mode = mode;
    info.steps = uint32_t(items.size());
    info.items = items.empty() ? nullptr : items.data();
    param.scriptInfo = &info;
    param.scriptInfoSize = sizeof(ScriptInfo);
}

bool Block::HasText(const std::string& text) const {
    for (const Note& n : notes)
        if (n.message.find(text) != std::string::npos) return true;
    return false;
}

// Starts from a zeroed item. Strings are cut to fit each field, and the label fills both commen
// and commchs.
ScriptItem MakeItem(const char* main, const char* sub, int32_t start, int32_t type,
                    const char* label) {
    ScriptItem item{};
    std::snprintf(item.main, sizeof item.main, "%s", main);
    std::snprintf(item.sub, sizeof item.sub, "%s", sub);
    item.start = start;
    item.type = type;
    std::snprintf(item.commen, sizeof item.commen, "%s", label);
    std::snprintf(item.commchs, sizeof item.commchs, "%s", label);
    return item;
}

} // namespace vorlane::test::burn
