// The read-back at the end of a card run: the platform's card layer has
// recorded every sector written to the card (by the library, the card tool
// and the preparation); here the record is compared with the card before the
// card is reported done, with "verifying" / "verified" in the message list
// and the verify pass on the progress bar.
#include "CardManFunc.h"

#include "CardFunLog.h"
#include "PartionInfo.h"
#include "VorlanePlatform.h"

#include <algorithm>
#include <cstdio>
#include <memory>

namespace vorlane::cardfun {

namespace {

constexpr const char* kFile = "CardVerify";

struct ProgressContext {
    const CardManFunc* self;
    char letter;
    int last;
};

} // namespace

void CardManFunc::BeginVerify(char letter) {
    // The engine starts the record before its preparation writes; a caller
    // without the engine gets one here.
    if (VpCardCheckEnabled("verify") && !VpVerifyActive(letter)) VpVerifyBegin(letter);
    if (!VpVerifyActive(letter)) return;
    // The device partitions are named for the failure text.
    char mbr[VORLANE_MAX_PATH], dlinfo[VORLANE_MAX_PATH];
    if (ModuleFilePath("mbr.fex", mbr) != 0 || ModuleFilePath("dlinfo.fex", dlinfo) != 0) return;
    std::unique_ptr<PartionInfoAW> record(CreatePartionInfo(PartionVariant::CardFun, mbr, dlinfo));
    if (!record) return;
    int parts = std::min(record->GetPartCount(), record->GetCapacity());
    for (int i = 0; i < parts; ++i) {
        char name[kPartNameBuffer + 16] = {};
        if (record->GetPartName(i, name) != 0 || !name[0]) continue;
        uint64_t first = uint64_t(m_bootStart) + record->GetStart(i);
        uint64_t length = record->GetLength(i) ? record->GetLength(i) : UINT64_MAX - first;
        VpVerifyNameRegion(letter, first, length, name);
    }
}

int CardManFunc::VerifyCard(char letter) {
    const char* fn = "CardManFunc::VerifyCard";
    if (!VpVerifyActive(letter)) return 0;
    if (!VpCardCheckEnabled("verify")) {
        VpVerifyEnd(letter);
        return 0;
    }
    Notify(letter, "verifying", CardMessageText);
    Notify(letter, "0%", CardMessageProgress);
    ProgressContext context{this, letter, 0};
    auto progress = [](uint64_t done, uint64_t total, void* c) {
        auto* p = static_cast<ProgressContext*>(c);
        int percent = total ? static_cast<int>(done * 100 / total) : 100;
        if (percent == p->last) return;
        p->last = percent;
        char text[16];
        std::snprintf(text, sizeof text, "%d%%", percent);
        p->self->Notify(p->letter, text, CardMessageProgress);
    };
    char reason[512] = "";
    uint64_t sectors = VpVerifyRecordedSectors(letter);
    uint64_t recordBytes = VpVerifyRecordBytes(letter);
    int r = VpVerifyCard(letter, progress, &context, reason, sizeof reason);
    VpVerifyEnd(letter);
    if (r != 0) {
        LogError(kFile, __LINE__, fn, "%c: %s (%d)", letter, reason, r);
        Notify(letter, reason, CardMessageFailed);
        return r;
    }
    LogInfo(kFile, __LINE__, fn, "%c: %llu sectors read back and checked (record: %llu bytes)",
            letter, static_cast<unsigned long long>(sectors),
            static_cast<unsigned long long>(recordBytes));
    Notify(letter, "verified", CardMessageText);
    return 0;
}

} // namespace vorlane::cardfun
