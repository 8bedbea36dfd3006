/*
 * Drives the card-writing run behind the library's function table. SetImagePath accepts an image,
 * extracts its files and stores the data start position in script.cfg. BurnCard then takes one
 * card letter through a per-card script copy, the format step, the card tool's thread, the
 * partition table and a read-back. Progress and one final result per burn reach the host through
 * the callback stored by SetMessageCallBack, via Notify. The card tool's own reports arrive
 * through MessageCallBack, which records done and failed in the letter's BurnState so BurnCard can
 * hold them back or drop repeats. m_busyLock and m_running keep SetImagePath and Release from
 * running while any card is being written.
 */
#include "CardManFunc.h"

#include "CardFunLog.h"
#include "ImageCheck.h"
#include "IniParasor.h"
#include "PartionInfo.h"
#include "VorlanePlatform.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <strings.h>

namespace vorlane::cardfun {

namespace {
constexpr const char* kFile = "CardManFunc";
} // namespace

CardManFunc::~CardManFunc() = default;

void CardManFunc::Notify(char letter, const char* text, int code) const {
    // The stored callback is read once into a local and called only if set; a null text goes out
    // as an empty string.
    MessageFunc func = m_messageFunc;
    if (func) func(static_cast<char>(static_cast<unsigned char>(letter)), text ? text : "", code);
}

void CardManFunc::FailWithCode(char letter, int code) {
    // The message is cut at 511 characters, and the appended reason only fills what the formatted
    // base text left over.
    char text[512];
    FormatLetterCode(text, sizeof text, GetText(kTextFailed), letter, code);
    // The code stays for the log; the reason is said in words where known.
    uint64_t refused = 0;
    // A known preparation code gets FailureReason's words; otherwise the platform is asked for a
    // deferred write failure on this letter, whose reported position is divided by 512, so 1048576
    // is shown as sector 2048.
    if (const char* reason = FailureReason(code)) {
        size_t used = strlen(text);
        snprintf(text + used, sizeof text - used, " (%s)", reason);
    } else if (int error = VpCardWriteFailure(letter, &refused)) {
        // Writes are gathered and written behind the writer: the card's
        // refusal can surface at a later step than its own write.
        size_t used = strlen(text);
        snprintf(text + used, sizeof text - used, " (writing sector %llu failed: %s)",
                 static_cast<unsigned long long>(refused / 512), strerror(error));
    }
    Notify(letter, text, CardMessageFailed);
}

const char* CardManFunc::FailureReason(int code) {
    switch (code) {
    case kFormatOpen:
    case kSetGptOpen:
    case kClearOpen:
    case kDosNoCard:
        return "the card cannot be opened";
    case kClearRead:
        return "the card cannot be read";
    case kClearWrite:
        return "the card cannot be written";
    case kFormatRecord:
        return "the image's partition table (mbr.fex) cannot be read";
    case kFormatNoVolumeImage:
        return "the volume-image service Volmac.so is missing";
    case kFormatCopyData:
        return "the data volume cannot be written to the work directory";
    case kFormatNoVolumeFormat:
        return "the volume-format service Brevik.so is missing";
    case kNoCardOperations:
        return "the card-operations service Drevant.so is missing";
    case kNoParamBlock:
    case kNoInterfaceArray:
        return "out of memory";
    case kPathTooLong:
        return "the work directory's path is too long";
    default:
        return nullptr;
    }
}

int64_t CardManFunc::ImageFileSize() const {
    struct stat st;
    // Yields 0 when no path is accepted or stat fails, so a missing image reads as empty.
    if (m_imagePath[0] && stat(m_imagePath, &st) == 0) return static_cast<int64_t>(st.st_size);
    return 0;
}

int CardManFunc::SetImagePath(const char* path) {
    const char* fn = "CardManFunc::SetImagePath";
    // The busy lock is held for the whole method, so no BurnCard can raise m_running while the
    // image is being replaced.
    std::lock_guard<std::mutex> busy(m_busyLock);
    if (m_running > 0) {
        // The work files and the card tool belong to the cards being written.
        LogError(kFile, __LINE__, fn, "refused: %d card(s) are being written", m_running);
        return kCardsRunning;
    }
    m_imagePathText = path ? path : "";
    FILE* probe = fopen(m_imagePathText.c_str(), "rb");
    // The length check keeps one byte for the terminator: a path as long as m_imagePath or longer
    // is refused and logged as ENAMETOOLONG.
    if (!probe || m_imagePathText.size() >= sizeof m_imagePath) {
        int e = probe ? ENAMETOOLONG : errno;
        if (probe) fclose(probe);
        // A rejected image is never replaced by the one accepted before:
        // nothing can be burned until an image is accepted again.
        LogError(kFile, __LINE__, fn, "image %s cannot be opened: %s", m_imagePathText.c_str(),
                 strerror(e));
        memset(m_imagePath, 0, sizeof m_imagePath);
        m_imageSize = 0;
        ShowMessage(kTextImageOpen, false);
        return kImageRejected;
    }
    fclose(probe);
    memset(m_imagePath, 0, sizeof m_imagePath);
    // The buffer is zeroed first and the text is shorter than it, so m_imagePath stays terminated.
    memcpy(m_imagePath, m_imagePathText.data(), m_imagePathText.size());
    m_imageSize = ImageFileSize();
    // Rounded up to whole sectors before CheckImageFile, which adds this count into startpos: a
    // 1000-byte image gives (1000 + 511) / 512 = 2.
    m_imageSectors = (ImageFileSize() + 511) / 512;
    int r = CheckImageFile();
    if (r != 0) {
        LogError(kFile, __LINE__, fn, "SetImage Error CheckckImage Return (%d)", r);
        return kImageRejected;
    }
    // The path is saved into config.cfg only when ReloadSarnet succeeds; if it fails, the image
    // still stays accepted and 0 is returned.
    r = ReloadSarnet();
    if (r == 0) {
        char config[VORLANE_MAX_PATH];
        if (ModuleFilePath("config.cfg", config) == 0) {
            IniParasor ini(config);
            ini.Load(config);
            ini.SetValue("Img File", "path", m_imagePath);
            ini.Save();
        }
    }
    // Recomputed from the file's size as it stands after the reload.
    m_imageSectors = (ImageFileSize() + 511) / 512;
    // Removed from the current working directory, not through ModuleFilePath as the other work
    // files are.
    unlink("mbr_new.fex");
    return 0;
}

int CardManFunc::Release() {
    std::lock_guard<std::mutex> busy(m_busyLock);
    // Refused with 149 while any card counted in m_running is being written; the base release runs
    // only when none is.
    if (m_running > 0) {
        LogError(kFile, __LINE__, "CardManFunc::Release", "refused: %d card(s) are being written",
                 m_running);
        return kCardsRunning;
    }
    return CCardFacade::Release();
}

int CardManFunc::CheckImageFile() {
    const char* fn = "CardManFunc::CheckImageFile";
    // If the image's files cannot be extracted, both copies of the path are cleared, so the image
    // counts as not selected.
    int r = GetFileFromImage();
    if (r != 0) {
        LogError(kFile, __LINE__, fn, "GetFileFrom Image return %d", r);
        m_imagePathText.clear();
        memset(m_imagePath, 0, sizeof m_imagePath);
        return r;
    }
    char script[VORLANE_MAX_PATH], mbr[VORLANE_MAX_PATH], dlinfo[VORLANE_MAX_PATH];
    // The first path that cannot be built ends the check with ModuleFilePath's code.
    if ((r = ModuleFilePath("script.cfg", script)) != 0 ||
        (r = ModuleFilePath("mbr.fex", mbr)) != 0 ||
        (r = ModuleFilePath("dlinfo.fex", dlinfo)) != 0)
        return r;
    IniParasor ini(script);
    ini.Load(script);
    std::unique_ptr<PartionInfoAW> record(CreatePartionInfo(PartionVariant::CardFun, mbr, dlinfo));
    if (!record) {
        LogError(kFile, __LINE__, fn, "mbr.fex / dlinfo.fex of the image cannot be read");
        return kCheckRecord;
    }
    // The per-card data area follows the partition that the download list fills last.
    int index = 1;
    int parts = std::min(record->GetPartCount(), record->GetCapacity());
    int downloads = record->GetDownloadCount();
    for (int i = 0; i < parts; ++i) {
        int t = 0;
        char name[kPartNameBuffer + 16] = {};
        record->GetPartName(i, name);
        // Names are compared without regard to case, and a download entry that cannot be read is
        // skipped.
        for (int j = 0; j < downloads; ++j) {
            char part[17] = {};
            if (record->GetDownloadPart(j, part) != 0) continue;
            if (strcasecmp(name, part) == 0) {
                VpDebugPrintf(1024, "[%s][%s]nThisDataIndex_tmp = %d", name, part, i);
                t = i;
                break;
            }
        }
        // Each pass overwrites index, so only the last partition decides it: with four partitions
        // it is 4 when partition 3's name is in the download list and 1 otherwise; with none it
        // stays 1.
        index = t + 1;
    }
    m_thisDataIndex = index;
    VpDebugPrintf(1024, "nThisDataIndex = %d", index);
    // The sum of partition index's start and length plus the image's sectors and the boot start:
    // start 1000, length 500, 2000 image sectors and boot start 40 give 3540.
    int64_t start = int64_t(record->GetStart(index)) + record->GetLength(index) + m_imageSectors;
    char value[260] = {};
    uint32_t boot = kDefaultBootStart;
    // The boot start is taken from [card_boot] start when that value is present and not empty,
    // else kDefaultBootStart. BeginVerify later adds m_bootStart to every partition's start.
    if (ini.GetValue("card_boot", "start", value) == 0 && value[0])
        boot = static_cast<uint32_t>(strtoul(value, nullptr, 10));
    m_bootStart = boot;
    start += boot;
    char text[32];
    snprintf(text, sizeof text, "%" PRId64, start);
    // Written into the shared script.cfg, which PrepareScript then copies for each card.
    ini.SetValue("process", "startpos", text);
    ini.Save();
    return 0;
}

int CardManFunc::PrepareScript(char letter, int mode) {
    const char* fn = "CardManFunc::PrepareScript";
    char script[VORLANE_MAX_PATH], copy[VORLANE_MAX_PATH], name[32];
    // Each letter gets its own copy, so letter F uses script.cfgF and cards burned at the same
    // time do not share one script.
    snprintf(name, sizeof name, "script.cfg%c", letter);
    m_WriteMode = mode;
    if (ModuleFilePath("script.cfg", script) != 0 || ModuleFilePath(name, copy) != 0)
        return kScriptCopy;
    // Modes outside 0-2 get an empty word; BurnCard rejects those modes before calling here.
    const char* word = mode == 0 ? "product" : mode == 1 ? "bromrun" : mode == 2 ? "burnkey" : "";
    if (!CopyWholeFile(script, copy)) {
        LogError(kFile, __LINE__, fn, "copying %s to %s failed: %s", script, copy, strerror(errno));
        return kScriptCopy;
    }
    {
        // The writer lives only in this block, so it is gone before the copy is read back below.
        IniParasor ini(copy);
        ini.Load(copy);
        ini.SetValue("process", "mode", word);
        // Every mode but 1 (bromrun) has data set to 0.
        if (mode != 1) ini.SetValue("process", "data", "0");
        ini.Save();
    }
    // The save reports nothing: the copy is read back, so that a card never
    // runs from a cut or missing script (a full work directory).
    IniParasor check(copy);
    char value[kIniValueBuffer] = {};
    if (check.Load(copy) != 0 || check.GetValue("process", "mode", value) != 0 ||
        strcmp(value, word) != 0) {
        LogError(kFile, __LINE__, fn, "%s could not be written", copy);
        return kScriptCopy;
    }
    return 0;
}

void CardManFunc::OnCardToolMissing(char letter) {
    std::lock_guard<std::mutex> lock(m_stateLock);
    // BurnCard reads this after StartCardThread returns, to report a card tool that is not loaded
    // rather than one that ended silently. The slot is cleared at each burn's start and end.
    m_state[static_cast<unsigned char>(letter)].toolMissing = true;
}

int CardManFunc::CheckImage(char* reason, uint32_t reasonSize) {
    // With no current decoder nothing is checked and kImageCheckNoImage is returned. The reason
    // text is written only when a buffer with room is given.
    const void* decoder = m_imageDec ? m_imageDec->CurrentDecoder() : nullptr;
    if (!decoder) {
        if (reason && reasonSize) std::snprintf(reason, reasonSize, "no image is selected");
        return kImageCheckNoImage;
    }
    return CheckImageOnce(m_imagePath, decoder, reason, reasonSize);
}

// The restore step: the card was re-partitioned and formatted by the
// program before; here sixteen sectors at its end are cleared.
int CardManFunc::RestoreCard(char letter) {
    VpDebugPrintf(1024, "Now start restorecard.\n");
    Notify(letter, "0", CardMessageProgress);
    Notify(letter, GetText(kTextRestore), CardMessageText);
    // The record started here covers the clearing below, so VerifyCard can compare it with the
    // card.
    BeginVerify(letter);
    int r = ClearDosPartitionTableData(letter);
    if (r != 0) {
        // The record is ended here because VerifyCard, which otherwise ends it, is not reached on
        // this path.
        VpVerifyEnd(letter);
        FailWithCode(letter, r);
        return r;
    }
    // A card is done only once everything written to it has been read back.
    if (VerifyCard(letter) != 0) return kBurnFailed;
    Notify(letter, GetText(kTextRestored), CardMessageText);
    Notify(letter, "ok", CardMessageDone);
    return 0;
}

// What a failed partition-table step means, for the card's message line.
const char* CardManFunc::TableFailureText(int code) {
    // Unlike FailureReason, this never returns null: unknown codes read as a failed write.
    switch (code) {
    case kSetGptOpen:
    case kDosNoCard:
        return "the card cannot be opened";
    case kSetGptMagic:
        return "the image has too many partitions for a GPT in front of the magic block";
    case kSetGptBuild:
    case kSetGptAlloc:
        return "the GPT cannot be built for this card";
    case kSetGptBackup:
        return "the backup GPT at the card's end could not be written";
    case kSetGptRecord:
    case kDosRecord:
        return "the image's partition table (mbr.fex) cannot be read";
    case kDosTooSmall:
        return "the card is smaller than the device partitions";
    default:
        return "a write to the card failed";
    }
}

int CardManFunc::BurnCard(char letter, int mode) {
    const char* fn = "CardManFunc::BurnCard";
    // Restore skips the mode check, the image check, the per-card script and the burn state. It
    // still counts in m_running, so SetImagePath and Release refuse while it runs.
    if (mode == BurnModeRestore) {
        {
            std::lock_guard<std::mutex> busy(m_busyLock);
            ++m_running;
        }
        int r = RestoreCard(letter);
        std::lock_guard<std::mutex> busy(m_busyLock);
        --m_running;
        return r;
    }
    if (mode < BurnModeProduct || mode > BurnModeKey) {
        char text[128];
        snprintf(text, sizeof text, "%c: unknown card kind %d", letter, mode);
        LogError(kFile, __LINE__, fn, "%s", text);
        Notify(letter, text, CardMessageFailed);
        return kBurnFailed;
    }
    // A damaged image fails the card before anything is written to it.
    if (m_imageDec && m_imageDec->CurrentDecoder()) {
        char reason[512];
        const int check = CheckImage(reason, sizeof reason);
        if (check != 0) {
            char text[640];
            snprintf(text, sizeof text, "%c: Burn Failed %d: %s", letter, check, reason);
            LogError(kFile, __LINE__, fn, "%s", text);
            Notify(letter, text, CardMessageFailed);
            return kBurnFailed;
        }
    }
    unsigned char slot = static_cast<unsigned char>(letter);
    {
        std::lock_guard<std::mutex> busy(m_busyLock);
        ++m_running;
    }
    {
        std::lock_guard<std::mutex> lock(m_stateLock);
        // Resetting the slot keeps flags from an earlier burn of the letter out of this one. While
        // active is set, MessageCallBack holds back the tool's done and counts its failed.
        m_state[slot] = BurnState{};
        m_state[slot].active = true;
    }
    // Every exit after the count was raised goes through finish. It ends the verify record, clears
    // the slot so later tool callbacks for the letter are relayed directly, and lowers m_running.
    auto finish = [&](int result) {
        VpVerifyEnd(letter); // a failed run leaves no record behind for the next one
        {
            std::lock_guard<std::mutex> lock(m_stateLock);
            m_state[slot] = BurnState{};
        }
        std::lock_guard<std::mutex> busy(m_busyLock);
        --m_running;
        return result;
    };
    int prepared = PrepareScript(letter, mode);
    if (prepared != 0) {
        char text[512];
        snprintf(text, sizeof text,
                 "%c: the card's work script script.cfg%c cannot be written in the work "
                 "directory (full or not writable) (code %d)",
                 letter, letter, prepared);
        Notify(letter, text, CardMessageFailed);
        return finish(kBurnFailed);
    }
    BeginVerify(letter);
    VpDispatchThreadMessages();
    Notify(letter, "0", CardMessageProgress);
    Notify(letter, GetText(kTextBurn), CardMessageText);
    LogInfo(kFile, __LINE__, fn, "########## Now Begin FormatCard");
    int r = FormatToProCard(letter);
    if (r != 0) {
        // Error text that the format step stored for the letter is preferred over the generic code
        // message.
        std::string text = TakeErrorText(letter);
        if (!text.empty())
            Notify(letter, text.c_str(), CardMessageFailed);
        else
            FailWithCode(letter, r);
        LogError(kFile, __LINE__, fn, "########## FormatCard Failed.");
        return finish(kBurnFailed);
    }
    LogInfo(kFile, __LINE__, fn, "########## FormatCard success");
    r = StartCardThread(letter);
    // The slot is copied under the lock once the card thread has returned, and the decisions below
    // use only this copy.
    BurnState state;
    {
        std::lock_guard<std::mutex> lock(m_stateLock);
        state = m_state[slot];
    }
    if (r != 0) {
        // If the tool already sent its failed message, no second failure is reported, keeping one
        // final callback per burn.
        if (!state.toolFailed) FailWithCode(letter, r);
        return finish(kBurnFailed);
    }
    if (state.toolFailed) return finish(kBurnFailed); // already reported by the card tool
    // Neither done nor failed arrived, so a missing card tool and a silent end get different
    // texts.
    if (!state.toolDone) {
        char text[512];
        if (state.toolMissing)
            snprintf(text, sizeof text,
                     "%c: the card tool (card.scj) is not loaded; select the image again", letter);
        else
            snprintf(text, sizeof text, "%c: the card tool ended without reporting a result",
                     letter);
        LogError(kFile, __LINE__, fn, "%s", text);
        Notify(letter, text, CardMessageFailed);
        return finish(kBurnFailed);
    }
    // Only a startup card carries the GPT: a product card keeps the DOS table
    // whose one entry is its data partition, and the magic block at sector 14
    // that the card tool wrote last (the GPT's sectors would cover both).
    r = m_gptFlag == 1 && mode == BurnModeStartup ? SetGpt(letter) : WriteDosPartitions(letter);
    if (r != 0) {
        char text[512];
        snprintf(text, sizeof text, "%c: writing the partition table failed: %s (code %d)", letter,
                 TableFailureText(r), r);
        LogError(kFile, __LINE__, fn, "%s", text);
        Notify(letter, text, CardMessageFailed);
        return finish(kBurnFailed);
    }
    // A card is done only once everything written to it has been read back.
    if (VerifyCard(letter) != 0) return finish(kBurnFailed);
    // This stands in for the tool's held-back done, sent only after the table and the read-back.
    Notify(letter, "100%", CardMessageDone);
    return finish(0);
}

int CardManFunc::MessageCallBack(HWND, int code, ToolParam* block) {
    if (!block) {
        LogError(kFile, __LINE__, "CardManFunc::MessageCallBack", "MessageCallBack Param = NULL");
        return kNullBlock;
    }
    // The letter comes from the block itself and indexes the 256-entry state by its unsigned
    // value.
    char letter = block->drive;
    unsigned char slot = static_cast<unsigned char>(letter);
    switch (code) {
    case CardMessageDone: {
        {
            std::lock_guard<std::mutex> lock(m_stateLock);
            // Outside a burn, for instance during a restore, the tool's done goes straight to the
            // host.
            if (m_state[slot].active) {
                // Held back: BurnCard reports once the partition table is written.
                m_state[slot].toolDone = true;
                return 0;
            }
        }
        Notify(letter, "100%", CardMessageDone);
        break;
    }
    case CardMessageProgress: {
        char text[32];
        // A progress of 42 is sent as 42%.
        snprintf(text, sizeof text, "%d%%", block->progress);
        Notify(letter, text, CardMessageProgress);
        break;
    }
    case CardMessageText30:
    case CardMessageText:
    case CardMessageText50:
    case CardMessageFailed: {
        // One byte longer than the message field, so a message that fills the field still ends in
        // a terminator.
        char text[sizeof block->message + 1];
        memcpy(text, block->message, sizeof block->message);
        text[sizeof block->message] = '\0';
        if (code == CardMessageFailed) {
            std::lock_guard<std::mutex> lock(m_stateLock);
            // Outside a burn every failed message is relayed; inside one, only the first is.
            if (m_state[slot].active) {
                if (m_state[slot].toolFailed) return 0; // one final callback per burn
                m_state[slot].toolFailed = true;
            }
        }
        Notify(letter, text, code);
        break;
    }
    default:
        break;
    }
    return 0;
}

int CardManFunc::SetMessageCallBack(MessageFunc func) {
    // Notify reads this on every call, so a change takes effect from the next message.
    m_messageFunc = func;
    return 0;
}

int CardManFunc::SetMainWindow(HWND window) {
    m_mainWindow = window;
    // GetMainWindow returns the copy; both fields are always set to the same handle here.
    m_mainWindowCopy = window;
    return 0;
}

} // namespace vorlane::cardfun
