// Per-run state of the card-writing plug-in: the reason of a failure, the
// 64-bit length of every item and the bounds of the card and of the
// partitions that the script parser found. Several cards run at once on
// different threads, so everything is kept per parameter block, never in a
// process-wide "last error".
#include "SarnetInternal.h"
#include "VorlanePlatform.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

namespace vorlane::sarnet {

namespace {
std::mutex g_runsLock;
std::map<const ToolParam*, std::unique_ptr<RunState>> g_runs;
} // namespace

RunState& State(const ToolParam* param) {
    std::lock_guard<std::mutex> lock(g_runsLock);
    std::unique_ptr<RunState>& state = g_runs[param];
    if (!state) state.reset(new RunState);
    return *state; // stays put until ReleaseState: only its own run touches it
}

void ReleaseState(const ToolParam* param) {
    std::lock_guard<std::mutex> lock(g_runsLock);
    g_runs.erase(param);
}

void SetReason(const ToolParam* param, const char* format, ...) {
    if (!param) return;
    RunState& state = State(param);
    if (!state.reason.empty()) return; // the innermost site said it first
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    state.reason = text;
    Diag("reason: %s\n", text);
}

bool RefusedSector(char drive, uint64_t* sector, int* error) {
    uint64_t offset = 0;
    const int refused = drive ? VpCardWriteFailure(drive, &offset) : 0;
    if (!refused) return false;
    *sector = offset / 512; // card sectors
    *error = refused;
    return true;
}

bool SetRefusedWriteReason(const ToolParam* param, const char* what) {
    uint64_t sector = 0;
    int error = 0;
    if (!param || !RefusedSector(param->drive, &sector, &error)) return false;
    SetWriteReason(param, what, sector, error);
    return true;
}

void SetWriteReason(const ToolParam* param, const char* what, uint64_t sector, int error) {
    if (param) RefusedSector(param->drive, &sector, &error);
    SetReason(param, "%s: writing sector %llu failed (error %d)", what,
              static_cast<unsigned long long>(sector), error);
}

std::string Reason(const ToolParam* param) {
    std::lock_guard<std::mutex> lock(g_runsLock);
    auto it = g_runs.find(param);
    return it == g_runs.end() ? std::string() : it->second->reason;
}

std::string Label(const ScriptItem* item) {
    if (!item) return "item";
    if (item->commen[0])
        return std::string(item->commen, strnlen(item->commen, sizeof item->commen));
    if (item->commchs[0])
        return std::string(item->commchs, strnlen(item->commchs, sizeof item->commchs));
    return std::string(item->main, strnlen(item->main, sizeof item->main)) + "/" +
           std::string(item->sub, strnlen(item->sub, sizeof item->sub));
}

uint64_t ItemLength(const ToolParam* param, const ScriptItem* items, uint32_t index) {
    {
        std::lock_guard<std::mutex> lock(g_runsLock);
        auto it = g_runs.find(param);
        if (it != g_runs.end() && index < it->second->measured.size() &&
            it->second->measured[index])
            return it->second->length[index];
    }
    return items[index].length;
}

bool WideValues(const Decoder64Table* decoder) {
    return decoder && decoder->ValueBits && decoder->ValueBits() == 64;
}

uint64_t ItemSize(const Decoder64Table* decoder, void* image, void* item) {
    const uint64_t size = decoder->GetItemSize(image, item);
    return WideValues(decoder) ? size : uint64_t(uint32_t(size));
}

uint64_t ReadItemBytes(const Decoder64Table* decoder, void* image, void* item, void* buffer,
                       uint32_t length) {
    const uint64_t got = decoder->ReadItem(image, item, buffer, length, 0);
    return WideValues(decoder) ? got : uint64_t(uint32_t(got));
}

} // namespace vorlane::sarnet
