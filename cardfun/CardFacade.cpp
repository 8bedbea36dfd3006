/*
 * Drives a card job from start to finish. It loads plug-ins through two plug-in centres, parses
 * "config.cfg", and reads "option.cfg". It then extracts the work files from the image and loads
 * the card tool from "card.scj". For each drive it builds a ToolParam block and runs the tool. The
 * calls must come in order: LoadAtStartup sets m_cardOps, which Initialize requires. Initialize
 * loads the config that GetFileFromImage checks, GetFileFromImage writes the card.scj that
 * LoadSarnet loads, and StartCardThread needs m_sarnet. Release undoes the config, parser, card
 * tool, work files and mutex.
 */
#include "CardFacade.h"

#include "CardFunLog.h"
#include "IniParasor.h"
#include "Interfaces.h"
#include "ToolSource.h"
#include "VorlanePlatform.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vorlane::cardfun {

namespace {

// Source tag passed to every LogError and LogInfo call in this file.
constexpr const char* kFile = "CardFacade";

// Built-in texts for the language ids the library uses, shown when the
// language plug-in or one of its texts is missing.
const char* FallbackText(int id) {
    // An unknown id yields an empty string. kTextFailed carries a %c and a %d placeholder that
    // need formatting before display.
    switch (id) {
    case kTextImageOpen:
        return "The image file cannot be opened.";
    case kTextScript:
        return "The image script cannot be extracted from the image.";
    case kTextCardTool:
        return "The card tool cannot be extracted from the image or loaded.";
    case kTextTables:
        return "The partition table or the download list cannot be extracted.";
    case kTextFailed:
        return "Drive %c failed: %d";
    case kTextRestore:
        return "Restoring the card...";
    case kTextRestored:
        return "The card is restored.";
    case kTextBurn:
        return "Preparing the card...";
    default:
        return "";
    }
}

// The plug-ins that Initialize loads, in this order; the first six are also
// the card tool's interfaces.
struct PluginRow {
    const char* id;
    const char* file;
};
// Order matters: ToolParamInitial copies the first TOOLPARAM_INTERFACE_COUNT rows by index and
// overwrites index 1 (the 64-bit decoder) with the decoder that opened the image.
constexpr PluginRow kPluginTable[] = {
    {VORLANE_IID_CHECKSUM, "crc32.so"},       {VORLANE_IID_DECODER64, "Unspool64.so"},
    {VORLANE_IID_CARD_DEVICE, "Quillon.so"},  {VORLANE_IID_OSTRAND, "Ostrand.so"},
    {VORLANE_IID_CONFIG_PARSER, "config.so"}, {VORLANE_IID_SUM, "Tessary.so"},
    {VORLANE_IID_VOLUME_FORMAT, "Brevik.so"}, {VORLANE_IID_TABLE_CONVERSION, "Caldrin.so"},
};
// Pins the row count at eight, so adding or removing a row fails to compile until this check is
// updated.
static_assert(sizeof kPluginTable / sizeof kPluginTable[0] == 8, "plug-in table");

// Opening for reading tests both existence and read permission; a missing file and an unreadable
// one both give false.
bool FileReadable(const char* path) {
    FILE* f = fopen(path, "rb");
    if (!f) return false;
    fclose(f);
    return true;
}

// [option] values of "option.cfg": missing keys read as empty text and 0.
std::string OptionText(const IniParasor& ini, const char* key) {
    // A non-zero GetValue result is treated as a missing key, giving empty text.
    char value[512] = {};
    if (ini.GetValue("option", key, value) != 0) return "";
    return value;
}

// atoi stops at the first non-digit, so "12MB" reads as 12 and "abc" as 0.
int OptionNumber(const IniParasor& ini, const char* key) {
    std::string text = OptionText(ini, key);
    return text.empty() ? 0 : atoi(text.c_str());
}

} // namespace

// Returns false on any open, read, write, truncate or close failure; whatever was already written
// to `to` is left in place.
bool CopyWholeFile(const char* from, const char* to) {
    // Data volumes are sparse files of the volume's full size: only their
    // written extents are copied, the holes stay holes.
    int in = open(from, O_RDONLY | O_CLOEXEC);
    if (in < 0) return false;
    struct stat st;
    if (fstat(in, &st) != 0) {
        close(in);
        return false;
    }
    int out = open(to, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) {
        close(in);
        return false;
    }
    bool ok = true;
    std::vector<char> buffer(1 << 20);
    off_t position = 0;
    while (ok && position < st.st_size) {
        // SEEK_DATA moves to the next extent at or after position. Example: a 10 MiB file with
        // data at 0–1 MiB and 4–5 MiB copies those two ranges, then gets ENXIO and stops;
        // ftruncate restores the 10 MiB size.
        off_t data = lseek(in, position, SEEK_DATA);
        if (data < 0 && errno == ENXIO) break; // only a hole remains
        off_t hole = st.st_size;
        if (data < 0) {
            data = position; // no extent support: copy everything
        } else {
            hole = lseek(in, data, SEEK_HOLE);
            if (hole < 0) hole = st.st_size;
        }
        // Copies the extent in chunks of at most 1 MiB; a read or write of zero or fewer bytes
        // clears ok and ends both loops.
        for (off_t at = data; ok && at < hole;) {
            size_t chunk = size_t(std::min<off_t>(hole - at, off_t(buffer.size())));
            ssize_t n = pread(in, buffer.data(), chunk, at);
            ok = n > 0 && pwrite(out, buffer.data(), size_t(n), at) == n;
            at += n > 0 ? n : 0;
        }
        position = hole;
    }
    // Sets the output to the source size, so a trailing hole or the ENXIO break still yields a
    // file of full length.
    if (ok && ftruncate(out, st.st_size) != 0) ok = false;
    close(in);
    // Write errors can first surface at close, so its result counts too.
    if (close(out) != 0) ok = false;
    return ok;
}

// out must hold VORLANE_MAX_PATH bytes. On failure it is left as an empty string and kPathTooLong
// is returned; null arguments give kPathNullArgument.
int CCardFacade::ModuleFilePath(const char* name, char* out) {
    if (!name || !out) return kPathNullArgument;
    memset(out, 0, VORLANE_MAX_PATH);
    if (VpWorkPath(out, VORLANE_MAX_PATH, name) != 0) {
        out[0] = '\0';
        return kPathTooLong;
    }
    return 0;
}

// Silently does nothing when the path does not fit or the file is absent or unreadable.
void CCardFacade::DeleteModuleFile(const char* name) {
    char path[VORLANE_MAX_PATH];
    if (ModuleFilePath(name, path) != 0) return;
    if (FileReadable(path)) unlink(path);
}

CCardFacade::CCardFacade() = default;

// Release also closes the mutex and nulls it, so the destructor never closes it a second time.
CCardFacade::~CCardFacade() {
    if (m_burnMutex) CloseHandle(m_burnMutex);
}

// Uses two centres: m_firstCenter holds the language and card-operations plug-ins, and m_center is
// loaded here and again by Initialize. m_constructError records a missing centre before a missing
// card-operations service.
void CCardFacade::LoadAtStartup() {
    m_imageDec = std::make_unique<ImageDecMan>();
    // A path that does not fit leaves the language path empty, which skips LoadLanguageFile below.
    if (VpModulePath(m_languagePath, sizeof m_languagePath, "mavrelfunc.lan") != 0)
        m_languagePath[0] = '\0';
    m_firstCenter = LoadPluginCenter();
    if (m_firstCenter) {
        PluginLoadRecord record;
        // If MakeLoadRecord fails the plug-in is not loaded, and GetPluginInterface then returns
        // whatever the centre already holds for that id.
        if (MakeLoadRecord(&record, VORLANE_IID_LANGUAGE_LIB, "Vocabraex_1.so"))
            m_firstCenter->LoadPlugin(&record);
        m_language = static_cast<const LanguageTable*>(
            m_firstCenter->GetPluginInterface(VORLANE_IID_LANGUAGE_LIB));
        char drevant[VORLANE_MAX_PATH];
        if (VpModulePath(drevant, sizeof drevant, "Drevant.so") == 0 &&
            MakeLoadRecord(&record, VORLANE_IID_CARD_OPERATIONS, drevant))
            m_firstCenter->LoadPlugin(&record);
        m_cardOps = static_cast<const CardOperationsTable*>(
            m_firstCenter->GetPluginInterface(VORLANE_IID_CARD_OPERATIONS));
    }
    if (m_language && m_language->LoadLanguageFile && m_languagePath[0])
        m_language->LoadLanguageFile(m_languagePath);
    m_center = LoadPluginCenter();
    LogOpen();
    if (!m_firstCenter) {
        m_constructError = kNoPluginCenter;
        LogError(kFile, __LINE__, "CCardFacade::CCardFacade",
                 "the plug-in centre Hubrix.so is missing");
    } else if (!m_cardOps) {
        m_constructError = kNoCardOperations;
        LogError(kFile, __LINE__, "CCardFacade::CCardFacade",
                 "the card-operations service Drevant.so is missing");
    }
    if (!m_language)
        LogError(kFile, __LINE__, "CCardFacade::CCardFacade",
                 "the language plug-in Vocabraex_1.so is missing; built-in texts are used");
}

// A null or empty text from the plug-in falls back to the built-in one, so an id unknown to both
// gives "".
const char* CCardFacade::GetText(int id) const {
    const char* text = nullptr;
    if (m_language && m_language->GetText) text = m_language->GetText(id, 1);
    return text && *text ? text : FallbackText(id);
}

// With withOwner false the box has no parent window.
void CCardFacade::ShowMessage(int textId, bool withOwner) const {
    MessageBoxA(withOwner ? m_mainWindow : nullptr, GetText(textId), "VorlaneCard", MB_OK);
}

int CCardFacade::Initialize() {
    // Each call replaces m_center with a freshly loaded centre. m_cardOps comes only from
    // LoadAtStartup, which must have run first.
    m_center = LoadPluginCenter();
    if (!m_center) {
        LogError(kFile, __LINE__, "CCardFacade::Initialize", "no plug-in centre");
        return kNoPluginCenter;
    }
    if (!m_cardOps) {
        LogError(kFile, __LINE__, "CCardFacade::Initialize", "no card-operations service");
        return kNoCardOperations;
    }
    // Created once and kept across calls until Release closes it.
    if (!m_burnMutex) m_burnMutex = CreateMutexA(nullptr, 0, "CArdFace");
    // Individual load failures are not checked here. Only the table-conversion service is
    // required; the others show up later as null interfaces.
    for (const PluginRow& row : kPluginTable) {
        PluginLoadRecord record;
        if (MakeLoadRecord(&record, row.id, row.file)) m_center->LoadPlugin(&record);
    }
    m_conversion = static_cast<const TableConversionTable*>(
        m_center->GetPluginInterface(VORLANE_IID_TABLE_CONVERSION));
    if (!m_conversion) {
        LogError(kFile, __LINE__, "CCardFacade::Initialize", "no table-conversion service");
        return kNoConversionService;
    }
    // Init runs only while m_parser is null; Release clears it, so the next Initialize initializes
    // the parser again.
    if (!m_parser) {
        m_parser =
            static_cast<const OstrandTable*>(m_center->GetPluginInterface(VORLANE_IID_OSTRAND));
        if (m_parser && m_parser->Init) {
            int r = m_parser->Init(0);
            if (r != 0) return r;
        }
    }
    // On a config failure, the script text goes to the debug output and the parser's code is
    // returned.
    int r = LoadConfig();
    if (r != 0) {
        OutputDebugStringA(GetText(kTextScript));
        return r;
    }
    ReadOptions();
    // Any mbr_new.fex left from an earlier run is removed.
    DeleteModuleFile("mbr_new.fex");
    return 0;
}

// Both values are reset first, so without "option.cfg" the image's card tool is used and userdata
// is 0.
void CCardFacade::ReadOptions() {
    m_toolSource.clear();
    m_userData = 0;
    char optionPath[VORLANE_MAX_PATH];
    if (ModuleFilePath("option.cfg", optionPath) == 0 && FileReadable(optionPath)) {
        IniParasor ini(optionPath);
        ini.Load(optionPath);
        m_userData = OptionNumber(ini, "userdata");
        int active = OptionNumber(ini, "activeToolsrc");
        std::string typed = OptionText(ini, "Toolsrc");
        char workDir[VORLANE_MAX_PATH];
        std::string name, path;
        // Toolsrc is consulted only when activeToolsrc is 1. Any kind other than Image stores the
        // path, even Missing, so GetFileFromImage later fails with kCardToolCopy instead of using
        // the image's tool.
        ToolSource kind = active == 1 && VpWorkDir(workDir, sizeof workDir) == 0
                              ? ResolveToolSource(typed, workDir, &name, &path)
                              : ToolSource::Image;
        if (kind != ToolSource::Image) m_toolSource = path;
        if (kind == ToolSource::Missing)
            LogError(kFile, __LINE__, "CCardFacade::ReadOptions",
                     "the card tool %s set in option.cfg cannot be read", path.c_str());
    }
}

int CCardFacade::LoadConfig() {
    // Repeated calls do nothing once the config is loaded; Release clears the flag.
    if (m_configLoaded) return 0;
    if (!m_parser || !m_parser->FindParser) return kNoParser;
    ParserEntry* handler = m_parser->FindParser("config_ini");
    if (!handler || !handler->parse) return kNoConfigHandler;
    char path[VORLANE_MAX_PATH];
    int r = ModuleFilePath("config.cfg", path);
    if (r != 0) return r;
    const void* reader =
        m_center ? m_center->GetPluginInterface(VORLANE_IID_CONFIG_PARSER) : nullptr;
    // The handler fills at most sizeof m_config bytes; reader is null when there is no centre.
    r = handler->parse(&m_config, sizeof m_config, path, reader);
    if (r == 0) m_configLoaded = 1;
    return r;
}

// If the parser's Exit fails, Release returns its code at once and leaves the image path, card
// tool, work files and mutex untouched.
int CCardFacade::Release() {
    if (m_configLoaded) {
        memset(&m_config, 0, sizeof m_config);
        m_configLoaded = 0;
    }
    if (m_parser) {
        int r = m_parser->Exit ? m_parser->Exit(0) : 0;
        if (r != 0) return r;
        m_parser = nullptr;
    }
    memset(m_imagePath, 0, sizeof m_imagePath);
    if (m_sarnet) {
        if (m_center) m_center->UnloadPlugin(VORLANE_IID_SARNET);
        m_sarnet = nullptr;
    }
    // The work files written by GetFileFromImage and the MBR step.
    for (const char* name : {"card.scj", "script.cfg", "mbr.fex", "dlinfo.fex", "dynamic.fex",
                             "gpt.fex", "mbr_new.fex"})
        DeleteModuleFile(name);
    if (m_burnMutex) {
        CloseHandle(m_burnMutex);
        m_burnMutex = nullptr;
    }
    return 0;
}

int CCardFacade::GetFileFromImage() {
    // The loaded card tool comes from card.scj, which this extraction may replace, so it is
    // unloaded first; LoadSarnet loads it again.
    if (m_sarnet) {
        if (m_center) m_center->UnloadPlugin(VORLANE_IID_SARNET);
        m_sarnet = nullptr;
    }
    DeleteModuleFile("script.cfg");
    if (!m_imageDec) return kNoDecoder;

    struct Step {
        const char* file;
        const ItemName* name;
        int notLoaded;
        int text; // 0: the step never fails
    };
    // Steps run in this order and stop at the first failure, leaving the files of earlier steps in
    // place.
    const Step steps[] = {
        {"script.cfg", &m_config.script, kScriptNotLoadedConfig, kTextScript},
        {"card.scj", &m_config.card, kCardNotLoadedConfig, kTextCardTool},
        {"mbr.fex", &m_config.mbr, kMbrNotLoadedConfig, kTextTables},
        {"gpt.fex", &m_config.gpt, kGptNotLoadedConfig, 0},
        {"dlinfo.fex", &m_config.dlinfo, kDlinfoNotLoadedConfig, kTextTables},
    };
    for (const Step& step : steps) {
        // Checked inside the loop, but it fails on the first step, so an unloaded config always
        // shows kTextScript and returns kScriptNotLoadedConfig.
        if (!m_configLoaded) {
            if (step.text) ShowMessage(step.text, true);
            return step.notLoaded;
        }
        char out[VORLANE_MAX_PATH];
        int r = ModuleFilePath(step.file, out);
        if (r != 0) {
            if (step.text) ShowMessage(step.text, true);
            return r;
        }
        // Only the GPT step has text 0; it writes straight to its final name without a temporary
        // file.
        if (step.text == 0) {
            // The GPT description is optional: its absence only clears the flag.
            DeleteModuleFile(step.file);
            r = m_imageDec->GetImageItem(step.name->main, step.name->sub, m_imagePath, out);
            // 1 only when the image holds the GPT item and it was written.
            m_gptFlag = r == 0 ? 1 : 0;
            continue;
        }
        // Each work file is written beside its place and renamed over it, so
        // that a file another card still maps (the card tool) is never
        // rewritten in place.
        char temporary[VORLANE_MAX_PATH + 16];
        // For example ".../card.scj" becomes ".../card.scj.new"; the 16 extra bytes always leave
        // room for ".new".
        snprintf(temporary, sizeof temporary, "%s.new", out);
        if (step.name == &m_config.card && !m_toolSource.empty()) {
            // An alternative card tool from "option.cfg" replaces the image's
            // one; a name set there that cannot be read is an error, never a
            // silent return to the image's tool.
            if (!CopyWholeFile(m_toolSource.c_str(), temporary) || rename(temporary, out) != 0) {
                unlink(temporary);
                LogError(kFile, __LINE__, "CCardFacade::GetFileFromImage",
                         "copying the tool source %s to %s failed", m_toolSource.c_str(), out);
                char text[VORLANE_MAX_PATH + 128];
                snprintf(text, sizeof text,
                         "The card tool %s chosen in the settings cannot be read.",
                         m_toolSource.c_str());
                MessageBoxA(m_mainWindow, text, "VorlaneCard", MB_OK);
                return kCardToolCopy;
            }
            continue;
        }
        // Renaming over the old file replaces it in one step within a file system.
        r = m_imageDec->GetImageItem(step.name->main, step.name->sub, m_imagePath, temporary);
        // kWorkFileRename means the item was decoded but could not be moved into place.
        if (r == 0 && rename(temporary, out) != 0) r = kWorkFileRename;
        if (r != 0) {
            unlink(temporary);
            ShowMessage(step.text, true);
            return r;
        }
    }
    return 0;
}

// Returns 0 even when the card tool fails to load; that case is only logged, and StartCardThread
// handles it through OnCardToolMissing.
int CCardFacade::LoadSarnet() {
    char path[VORLANE_MAX_PATH];
    int r = ModuleFilePath("card.scj", path);
    if (r != 0) return r;
    if (!m_center) return kNoPluginCenter;
    PluginLoadRecord record;
    if (MakeLoadRecord(&record, VORLANE_IID_SARNET, path)) m_center->LoadPlugin(&record);
    m_sarnet = static_cast<const SarnetTable*>(m_center->GetPluginInterface(VORLANE_IID_SARNET));
    if (!m_sarnet)
        LogError(kFile, __LINE__, "CCardFacade::LoadSarnet", "###### Load plugin [card.scj] error");
    return 0;
}

// The card-tool message appears only when LoadSarnet returns an error, not when the plug-in is
// merely missing.
int CCardFacade::ReloadSarnet() {
    if (m_sarnet) {
        if (m_center) m_center->UnloadPlugin(VORLANE_IID_SARNET);
        m_sarnet = nullptr;
    }
    int r = LoadSarnet();
    if (r != 0) ShowMessage(kTextCardTool, true);
    return r;
}

// The block is zeroed first; magic is four bytes with no terminator. With work directory "/w" and
// letter 'E', workPath is "/w/E" and scriptPath is "/w/script.cfgE".
int CCardFacade::ToolParamInitial(ToolParam* block, char letter) {
    memset(block, 0, sizeof *block);
    block->version = TOOLPARAM_VERSION;
    block->size = sizeof(ToolParam);
    memcpy(&block->magic, "card", 4);
    block->burnMode = 2;
    char workDir[VORLANE_MAX_PATH];
    if (VpWorkDir(workDir, sizeof workDir) != 0 ||
        !FormatText(block->workPath, sizeof block->workPath, "%s/%c", workDir, letter) ||
        !FormatText(block->imagePath, sizeof block->imagePath, "%s", m_imagePath) ||
        !FormatText(block->scriptPath, sizeof block->scriptPath, "%s/script.cfg%c", workDir,
                    letter)) {
        LogError(kFile, __LINE__, "CCardFacade::ToolParamInitial", "a work path does not fit");
        return kPathTooLong;
    }
    VpDebugPrintf(1024, "ToolParamInitial: strcpy_s\n");
    block->interfaceCount = TOOLPARAM_INTERFACE_COUNT;
    // The caller owns this array and frees it. After a path failure above it is still null from
    // the memset, and free of null does nothing.
    block->interfaces =
        static_cast<InterfaceEntry*>(calloc(TOOLPARAM_INTERFACE_COUNT, sizeof(InterfaceEntry)));
    if (!block->interfaces) return kNoInterfaceArray;
    VpDebugPrintf(1024, "ToolParamInitial: strcpy_s\n");
    for (int i = 0; i < TOOLPARAM_INTERFACE_COUNT; ++i) {
        // Indexes kPluginTable, which holds eight rows, so TOOLPARAM_INTERFACE_COUNT must not
        // exceed eight.
        memcpy(block->interfaces[i].id, kPluginTable[i].id, VORLANE_IID_LENGTH);
        block->interfaces[i].table =
            m_center ? m_center->GetPluginInterface(kPluginTable[i].id) : nullptr;
    }
    // The card tool reads the image through the decoder that opened it.
    block->interfaces[1].table = m_imageDec ? m_imageDec->CurrentDecoder() : nullptr;
    VpDebugPrintf(1024, "ToolParamInitial: interface init\n");
    block->drive = letter;
    block->notifyWindow = m_mainWindow;
    // The same option value that sized the card's layout in FormatCard.
    if (uint32_t mib = FirstPartitionMiB()) {
        VpDebugPrintf(1024, "the first partition is empty setting actived\n");
        block->Extension = mib;
        block->res = TOOLPARAM_RES_FIRST_PART_EMPTY;
    }
    LogInfo(kFile, __LINE__, "CCardFacade::ToolParamInitial", "exit ToolParamInitial\n");
    return 0;
}

// Runs the card tool on the calling thread and frees the block afterwards. It returns 0 even when
// the tool is missing, because the outcome is reported through notifications or OnCardToolMissing.
int CCardFacade::StartCardThread(char letter) {
    const char* fn = "CCardFacade::StartCardThread";
    auto* block = static_cast<ToolParam*>(calloc(1, sizeof(ToolParam)));
    if (!block) {
        LogError(kFile, __LINE__, fn, "Burn card failed!");
        return kNoParamBlock;
    }
    LogInfo(kFile, __LINE__, fn, "########## begin ToolParamInitial");
    VpDebugPrintf(1024, "enter in ToolParamInitial\n");
    int r = ToolParamInitial(block, letter);
    LogInfo(kFile, __LINE__, fn, "########## after ToolParamInitial");
    if (r != 0) {
        free(block->interfaces);
        free(block);
        LogError(kFile, __LINE__, fn, "Burn card failed!");
        return r;
    }
    auto runTool = [&] {
        if (!m_sarnet || !m_sarnet->SarnetEntry) {
            LogError(kFile, __LINE__, fn, "########## m_sarnet == NULL");
            OnCardToolMissing(letter);
        } else {
            m_sarnet->SarnetEntry(block); // the outcome arrives through the notifications
        }
    };
    // Startup cards of big images run their card tools one at a time.
    if (m_WriteMode == 1 && m_imageSize > m_bigImageBytes && m_burnMutex) {
        LogInfo(kFile, __LINE__, fn, "m_WriteMode ==1 before start burn card thread");
        WaitForSingleObject(m_burnMutex, INFINITE);
        LogInfo(kFile, __LINE__, fn, "########## Now before SarnetEntry");
        runTool();
        ReleaseMutex(m_burnMutex);
    } else {
        LogInfo(kFile, __LINE__, fn, "m_WriteMode =%d before start burn card thread",
                static_cast<int>(m_WriteMode));
        runTool();
    }
    LogInfo(kFile, __LINE__, fn, "after burn card thread");
    char name[32];
    // Per-drive files carry the drive letter as a suffix, for example 'E' gives "thisdata.fexE"
    // and "script.cfgE", matching scriptPath from ToolParamInitial.
    snprintf(name, sizeof name, "thisdata.fex%c", letter);
    DeleteModuleFile(name);
    snprintf(name, sizeof name, "script.cfg%c", letter);
    DeleteModuleFile(name);
    // scriptInfo is filled by the card tool; both its items array and the record are released
    // here.
    if (block->scriptInfo) {
        auto* info = static_cast<ScriptInfo*>(block->scriptInfo);
        free(info->items);
        free(info);
    }
    free(block->interfaces);
    free(block);
    LogInfo(kFile, __LINE__, fn, "end burn card thread");
    return 0;
}

} // namespace vorlane::cardfun
