/*
 * Drives the card-burning engine behind the window. It scans for removable cards and keeps one row
 * per physical card, prepares the checked cards and starts one burn thread per card through the
 * card-function plug-in, then turns the plug-in's callbacks into row states, messages and the end
 * of the run. Rows (m_rows) hold the list and the check marks, and records (m_records) add each
 * card's run state; both sit under the m_state mutex. The named mutexes "BurnCard" and "ListRes"
 * keep a scan, a preparation and the thread start apart, and serialise the message list and the
 * end test. Burn or Restore must follow a successful Initalize, and a loop file repeats runs
 * through window messages.
 */
#include "BurnEngine.h"

#include "EngineLog.h"
#include "ImageKind.h"
#include "Interfaces.h"
#include "Preparation.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>

namespace vorlane::engine {
namespace {

// File tag passed to EngineLog with every line this engine logs, so its entries can be told apart
// in the shared log.
const char kFile[] = "VorlaneCardDlg";

// The engine the library's message function reaches (the dialog pointer of
// the classic program).
std::atomic<BurnEngine*> g_engine{nullptr};

// Built-in English texts for every id the window, the engine and the command
// line use, taken when the language plug-in has no text for an id (for
// example when "VorlaneCard.lan" is missing).
const char* builtInText(int id) {
    // The array index is the text id, so a new text must go at the end; inserting one shifts every
    // later id and breaks callers such as GetText(21) and GetText(33).
    static const char* const kTexts[] = {
        "Firmware",                                                                        // 0
        "Drives (insert only the cards to be written and remove other removable storage)", // 1
        "Product card",                                                                    // 2
        "Startup card",                                                                    // 3
        "Key card",                                                                        // 4
        "Burn",                                                                            // 5
        "Restore card",                                                                    // 6
        "Kind of card",                                                                    // 7
        "No.",                                                                             // 8
        "Drive",                                                                           // 9
        "Capacity",                                                                        // 10
        "Progress",                                                                        // 11
        "Messages",                                                                        // 12
        "Clear messages",                                                                  // 13
        "Version update",                                                                  // 14
        "Cards are still being written. Close the window when they have finished.",        // 15
        "VorlaneCard",                                                                     // 16
        "Help",                                                                            // 17
        "Close",                                                                           // 18
        "vorlanecard-help.html",                                                           // 19
        "Get drive letters",                                                               // 20
        "No removable drive found.",                                                       // 21
        "Removable drives found: ",                                                        // 22
        "Select the kind of card to make first.",                                          // 23
        "Select an image file first.",                                                     // 24
        "Use a custom card-making plug-in file",                                           // 25
        "Size of an empty first partition (startup card)",                                 // 26
        "OK",                                                                              // 27
        "Cancel",                                                                          // 28
        "Cards will be written with the plug-in file named here instead of the one inside the "
        "image. Use this only with a plug-in that fits the image. Continue?", // 29
        "Startup cards will get an empty first partition of the size given here, in MiB. "
        "Continue?",                                                                        // 30
        "The plug-in file %s does not exist.",                                              // 31
        "The size of the first partition must be a whole number of MiB (digits 0-9 only).", // 32
        "The empty first partition does not fit drive %c: the card needs more than 1024 MiB "
        "beyond it.", // 33
        "The plug-in file has changed. The change takes effect when VorlaneCard is started "
        "again.",                                                         // 34
        "The settings cannot be changed while a burn is being prepared.", // 35
        "Cards are still being written or the next loop cycle is about to start. Wait until "
        "the run has ended, or press Stop.",                               // 36
        "The selected image was not accepted. Select another image file.", // 37
        "No updater is installed: %s was not found.",                      // 38
        "These disks will be erased and written. Mounted file systems on them are unmounted "
        "first. Continue?",                            // 39
        "Don't ask again until VorlaneCard is closed", // 40
        "mounted at %s",                               // 41
    };
    // An id outside the table gives an empty text, not a crash. For example, GetText(99) returns
    // "" when the language plug-in has no text 99 either.
    if (id < 0 || id >= static_cast<int>(sizeof kTexts / sizeof kTexts[0])) return "";
    return kTexts[id];
}

// Leading decimal number of a text (digits only, clamped), 0 when none.
int leadingNumber(const char* text) {
    // A null text counts as "no number" and yields 0, the same as text with no leading digit.
    if (!text) return 0;
    while (*text == ' ' || *text == '\t')
        ++text;
    // The value is kept in long long and clamped at 1000000 on every digit, so a long run of
    // digits can't overflow before the int cast. For example, "12345678" stops growing at 1000000.
    long long value = 0;
    bool any = false;
    // Only ASCII digits count and the first other character ends the number, so " 37% done" gives
    // 37 and "x37" gives 0.
    while (*text >= '0' && *text <= '9') {
        any = true;
        value = value * 10 + (*text - '0');
        if (value > 1000000) value = 1000000;
        ++text;
    }
    // The flag tells "0" apart from no digits at all, although both give 0 here.
    return any ? static_cast<int>(value) : 0;
}

// Returns an empty string when VpWorkPath fails, and callers test for empty before they use the
// path, for example the config.cfg check in Initalize.
std::string workPath(const char* name) {
    char path[VORLANE_MAX_PATH];
    if (VpWorkPath(path, sizeof path, name) != 0) return std::string();
    return path;
}

// Same contract as workPath, but the name is resolved through VpModulePath; an empty result makes
// the plug-in loaders skip dlopen.
std::string modulePath(const char* name) {
    char path[VORLANE_MAX_PATH];
    if (VpModulePath(path, sizeof path, name) != 0) return std::string();
    return path;
}

// The identity of a card for "one row per physical card": the block
// device's number, or the real path of a virtual card's file.
std::string cardIdentity(const VpCardInfo& info) {
    // A block device is keyed by its major and minor number, so two letters that reach the same
    // device, such as "dev:8:16", collapse into one row in RefreshDrive.
    if (info.kind == VpCardBlock)
        return "dev:" + std::to_string(info.major) + ":" + std::to_string(info.minor);
    // A file-backed card is keyed by its resolved path, so two different spellings of the same
    // file give one identity.
    char resolved[PATH_MAX];
    // When realpath fails, the raw path still gives a usable key, though two spellings of one
    // missing file then count as two cards.
    if (realpath(info.path, resolved)) return std::string("file:") + resolved;
    return std::string("file:") + info.path;
}

// Scoped hold on one of the engine's named mutex handles: it waits without a time limit in the
// constructor and releases in the destructor, so every return path inside a block drops the lock.
class Lock {
  public:
    // m_mutex may be the handle of "BurnCard" or "ListRes"; the wait is infinite, so a holder that
    // never releases blocks this thread for good.
    explicit Lock(void* mutex) : m_mutex(mutex) { WaitForSingleObject(m_mutex, INFINITE); }
    ~Lock() { ReleaseMutex(m_mutex); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

  private:
    // Non-owning handle; the engine closes both handles in its destructor, after all threads have
    // been joined.
    void* m_mutex;
};

} // namespace

// A null observer is replaced by one shared default-constructed BurnObserver, so the code below
// can call m_observer without null checks.
BurnEngine::BurnEngine(BurnObserver* observer) : m_observer(observer) {
    // Function-local static: one instance, built on first use and shared by every engine
    // constructed without an observer.
    static BurnObserver silent;
    if (!m_observer) m_observer = &silent;
}

// m_closing and a cleared loop flag come first, so StartWorker refuses new workers, the loop-pause
// worker exits early and StartBurnThreads starts no card while the threads are being joined.
BurnEngine::~BurnEngine() {
    m_closing = true;
    m_bLoopTest = 0;
    // Every thread the engine started ends before the engine goes away.
    for (;;) {
        std::vector<std::thread> threads;
        {
            std::lock_guard<std::mutex> guard(m_state);
            for (auto& w : m_workers)
                threads.push_back(std::move(w.thread));
            m_workers.clear();
            for (auto& t : m_burnThreads)
                threads.push_back(std::move(t));
            m_burnThreads.clear();
        }
        // The lists are taken again after each join, because a thread that was running while they
        // were taken can still add a worker or burn thread; the loop ends only when one pass finds
        // both lists empty.
        if (threads.empty()) break;
        for (auto& t : threads)
            if (t.joinable()) t.join();
    }
    // compare_exchange clears the global only if it still points at this engine, so a newer
    // engine's registration is left alone.
    BurnEngine* self = this;
    // Once this is cleared, MessageFunc drops any late library callback instead of reaching a
    // destroyed engine.
    g_engine.compare_exchange_strong(self, nullptr);
    // The window is destroyed before the library loses its main window, so no posted message
    // reaches WindowProc with this engine as its context.
    if (m_window) VpDestroyWindow(m_window);
    if (m_lib && m_lib->SetMainWindow) m_lib->SetMainWindow(nullptr);
    if (m_listLock) CloseHandle(m_listLock);
    if (m_burnLock) CloseHandle(m_burnLock);
}

// Formats into a 2048-byte buffer, where longer text is cut off by vsnprintf. The result goes to
// EngineLog through "%s", so any '%' in the formatted text is not read as a format again.
void BurnEngine::Log(int level, int line, const char* function, const char* format, ...) const {
    char text[2048];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    EngineLog(level, kFile, line, function, "%s", text);
}

// ---- Start-up -----------------------------------------------------------------------------

int BurnEngine::Initalize(bool postFirstScan, bool restoreLastImage) {
    // Each step must succeed before the next: the single-instance mutex, the plug-in centre, the
    // card-function plug-in, the language plug-in and its file, the library's Initialize, then the
    // window and callbacks, and finally the last image. Each failure returns its own kInit code
    // and leaves the later steps undone.
    static const char kFunction[] = "CVorlaneCardDlg::Initalize";
    // The mutexes are created only on the first call, so calling Initalize again after a later
    // step failed does not trip the single-instance check against this engine's own mutex.
    if (!m_burnLock) {
        m_burnLock = CreateMutexA(nullptr, 0, "BurnCard");
        // ERROR_ALREADY_EXISTS means another holder already made "BurnCard". The handle is closed
        // and cleared, so this engine keeps no share of the other instance's mutex.
        if (!m_burnLock || GetLastError() == ERROR_ALREADY_EXISTS) {
            if (m_burnLock) CloseHandle(m_burnLock);
            m_burnLock = nullptr;
            MessageBoxA(nullptr, "The VorlaneCard Application has been runing.", "VorlaneCard",
                        MB_OK);
            return kInitAlreadyRunning;
        }
        // "ListRes" is not checked; a null handle here would only show up later when Lock waits on
        // it.
        m_listLock = CreateMutexA(nullptr, 0, "ListRes");
    }
    // The log is set up before the plug-ins, so a failed load below can still be logged.
    LoadEngineLog();

    // The plug-in centre.
    if (!_pPluginMan) {
        // The plug-in centre is loaded with RTLD_NOW, so unresolved symbols fail at dlopen rather
        // than at a later call. A missing path, library or GetPluginMan symbol all end as a null
        // manager.
        std::string hubrix = modulePath("Hubrix.so");
        void* library = hubrix.empty() ? nullptr : dlopen(hubrix.c_str(), RTLD_NOW | RTLD_LOCAL);
        auto getMan =
            library ? reinterpret_cast<GetPluginManFn>(dlsym(library, "GetPluginMan")) : nullptr;
        if (getMan) _pPluginMan = getMan();
        if (!_pPluginMan) OutputDebugStringA("LoadPluginCenter Error\r\n");
    }
    // Checked again outside the loading block, so a second Initalize after a failed load retries
    // the load and still reports it.
    if (!_pPluginMan) {
        Log(LOG_LEVEL_ERROR, __LINE__, kFunction, "Load Hubrix.so Error");
        return kInitNoPluginCenter;
    }
    // Fills a zeroed record with the plug-in id and its full module path. snprintf cuts off
    // over-long values and keeps them terminated, and a nonzero LoadPlugin result counts as
    // success.
    auto load = [&](const char* id, const char* file) {
        PluginLoadRecord record;
        std::memset(&record, 0, sizeof record);
        std::snprintf(record.id, sizeof record.id, "%s", id);
        std::string path = modulePath(file);
        std::snprintf(record.path, sizeof record.path, "%s", path.c_str());
        return _pPluginMan->LoadPlugin(&record) != 0;
    };
    if (!load(VORLANE_IID_CARDFUN, "VorlaneCardFun.so")) {
        Log(LOG_LEVEL_ERROR, __LINE__, kFunction, "Load %s Error", "VorlaneCardFun.so");
        return kInitCardFunNotLoaded;
    }
    // The interface is fetched right after loading but checked only later, at the Initialize test,
    // so a null table from here ends as kInitCardFunMissing.
    auto lib = static_cast<const VorlaneCardFunTable*>(
        _pPluginMan->GetPluginInterface(VORLANE_IID_CARDFUN));
    if (!load(VORLANE_IID_LANGUAGE_APP, "Vocabraex.so")) {
        Log(LOG_LEVEL_ERROR, __LINE__, kFunction, "Load %s Error", "Vocabraex.so");
        return kInitLanguageNotLoaded;
    }
    _pLanguage = static_cast<const LanguageTable*>(
        _pPluginMan->GetPluginInterface(VORLANE_IID_LANGUAGE_APP));
    // The language file is optional: when it is absent, loading is skipped and GetText falls back
    // to the built-in texts.
    std::string lan = modulePath("VorlaneCard.lan");
    struct stat st;
    bool lanPresent = stat(lan.c_str(), &st) == 0;
    // Fails when the language plug-in gave no table or no loader, or when a file that exists could
    // not be loaded. A missing file on its own does not fail.
    if (!_pLanguage || !_pLanguage->LoadLanguageFile ||
        (lanPresent && _pLanguage->LoadLanguageFile(lan.c_str()) == 0)) {
        Log(LOG_LEVEL_ERROR, __LINE__, kFunction, "Load osd language file failed.");
        return kInitLanguageFile;
    }
    if (!lanPresent) {
        // Without the program's language file the built-in English texts stand in.
        VpDebugPrintf(1024, "%s not found: built-in texts are used\n", lan.c_str());
    }
    // Both a missing table and a missing Initialize entry give the same code; SetMainWindow and
    // SetMessageCallBack are called below without their own null checks.
    if (!lib || !lib->Initialize) {
        Log(LOG_LEVEL_ERROR, __LINE__, kFunction, "_pVorlaneCardFunc  == NULL");
        return kInitCardFunMissing;
    }
    int r = lib->Initialize();
    if (r != 0) {
        Log(LOG_LEVEL_ERROR, __LINE__, kFunction, "VorlaneCardFunc Initalize failed. (%d)", r);
        return kInitCardFunFailed;
    }
    // The window is created once; WindowProc gets this engine as its context and runs the posted
    // scan, burn and restore messages.
    if (!m_window) m_window = VpCreateWindow(&BurnEngine::WindowProc, this);
    // g_engine is set before the callback is registered, so the first library message already
    // finds this engine.
    g_engine = this;
    lib->SetMainWindow(m_window);
    lib->SetMessageCallBack(&BurnEngine::MessageFunc);
    m_lib = lib;
    // m_lib is set only after the library is fully wired up; methods that test m_lib first treat
    // the engine as uninitialised until this point.
    m_record.Open();

    // Commands stay disabled while the saved image is restored; only controls 1019 and 1000 are
    // enabled.
    EnableCommandControls(false);
    m_observer->ControlEnabled(1019, true);
    m_observer->ControlEnabled(1000, true);

    // The last image from "config.cfg".
    std::string config = workPath("config.cfg");
    // Without a work path there is no config file to read or repair, which counts as a config
    // error.
    if (config.empty()) return kInitConfigParser;
    // The leading control byte makes the default impossible as a real path, so a key that is
    // absent can be told apart from one that is present but empty.
    const char kMissing[] = "\x01missing";
    char stored[VORLANE_MAX_PATH] = "";
    GetPrivateProfileStringA("Img File", "path", kMissing, stored, sizeof stored, config.c_str());
    bool saved = true;
    // An absent key is written back as an empty path, so the file has the entry from now on.
    if (std::strcmp(stored, kMissing) == 0) {
        saved = WritePrivateProfileStringA("Img File", "path", "", config.c_str()) != 0;
    } else if (stored[0] && restoreLastImage) {
        // The saved image is taken only if it can still be opened for reading; a vanished file
        // clears the stored path, so the next start does not try it again.
        std::string image = stored;
        FILE* f = std::fopen(image.c_str(), "rb");
        if (!f) {
            saved = WritePrivateProfileStringA("Img File", "path", "", config.c_str()) != 0;
        } else {
            std::fclose(f);
            {
                std::lock_guard<std::mutex> guard(m_state);
                m_strImagePath = image;
            }
            // An image that exists but is rejected by the library is also cleared from the config,
            // and Burn refuses to run until another image is accepted.
            m_imageAccepted = m_lib->SetImagePath(image.c_str()) == 0;
            if (!m_imageAccepted)
                saved = WritePrivateProfileStringA("Img File", "path", "", config.c_str()) != 0;
        }
    }
    // Any failed write to config.cfg fails the whole start-up, even after the library has been
    // initialised.
    if (!saved) return kInitConfigParser;

    // The first scan runs on a worker through the window message, so Initalize returns without
    // waiting for the drives.
    if (postFirstScan) PostMessageA(m_window, WM_REFRESH_DRIVE, 0, 0);
    // Commands are enabled only if earlier records already hold a checked drive; a fresh engine
    // has none until the scan ends.
    EnableCommandControls(CheckedCount() > 0);
    m_observer->ControlEnabled(1000, true);
    m_observer->ControlEnabled(1019, true);
    return 0;
}

// The plug-in's text wins only when it is non-null and non-empty; otherwise the built-in English
// text for the same id is used, or "" for an unknown id.
std::string BurnEngine::GetText(int id) const {
    // Language 1 is always asked for; the caller picks no language.
    if (_pLanguage && _pLanguage->GetText) {
        const char* text = _pLanguage->GetText(id, 1);
        if (text && *text) return text;
    }
    return builtInText(id);
}

// Handles the engine's own window messages: card notifications go straight to the library, while
// burn, restore and scan requests are each started on a worker thread, so the thread running
// WindowProc is never held by a long job.
LRESULT BurnEngine::WindowProc(HWND window, unsigned message, WPARAM wParam, LPARAM lParam,
                               void* context) {
    // context is the engine given to VpCreateWindow in Initalize.
    auto* self = static_cast<BurnEngine*>(context);
    switch (message) {
    // The library posts its card notices to the window and reads them back here; lParam carries
    // its ToolParam pointer through unchanged.
    case WM_CARD_NOTIFY:
        if (self->m_lib)
            self->m_lib->MessageCallBack(window, static_cast<int>(wParam),
                                         reinterpret_cast<ToolParam*>(lParam));
        break;
    // Posted by the loop-cycle worker. It starts PrepareThread directly and skips Burn's image and
    // first-partition checks, which the first cycle already passed.
    case WM_BURN_CARD:
        self->Log(LOG_LEVEL_INFO, __LINE__, "CVorlaneCardDlg::OnMsgBurnCard",
                  "%s Ln(%d) Begin Call BurnCard", "OnMsgBurnCard", __LINE__);
        // Clearing m_cyclePending here marks the pending cycle as taken over; m_runActive, still
        // true from the first Burn, keeps Busy() true meanwhile.
        self->m_cyclePending = false;
        self->StartWorker([self] { self->PrepareThread(false); });
        break;
    case WM_RESTORE_CARD:
        self->m_cyclePending = false;
        self->StartWorker([self] { self->PrepareThread(true); });
        break;
    // A scan posted while one runs starts a second worker; RefreshDrive returns at once while
    // m_bDriveBusy is set.
    case WM_REFRESH_DRIVE:
        self->StartWorker([self] { self->RefreshThread(); });
        break;
    default:
        break;
    }
    return 0;
}

// Static bridge for the library, whose callback takes no engine pointer: it forwards to whichever
// engine g_engine holds. A null text becomes "", and calls are dropped once the engine is
// destroyed.
int BurnEngine::MessageFunc(char letter, const char* text, int code) {
    // Loaded once, so the whole call goes to the same engine even if g_engine changes meanwhile.
    BurnEngine* engine = g_engine.load();
    if (engine) engine->MessageCallBackFunc(letter, text ? text : "", code);
    return 0;
}

// ---- Threads ------------------------------------------------------------------------------

void BurnEngine::StartWorker(std::function<void()> body) {
    // While the engine is closing no new thread is started, so the destructor's join loop can
    // drain the lists.
    if (m_closing) return;
    std::lock_guard<std::mutex> guard(m_state);
    // Finished workers are joined here, so the list stays short.
    for (auto it = m_workers.begin(); it != m_workers.end();) {
        // Only workers whose body has returned are joined here, so the join under m_state finishes
        // at once and never waits on a running job.
        if (it->done->load()) {
            it->thread.join();
            it = m_workers.erase(it);
        } else {
            ++it;
        }
    }
    // The done flag is shared between the list entry and the thread, so it survives the Worker
    // being moved into the vector.
    Worker w;
    w.done = std::make_shared<std::atomic<bool>>(false);
    auto done = w.done;
    // Counted before the thread starts, so the count is never low while a body is about to run.
    m_liveWorkers++;
    // The body is moved into the lambda; the count is dropped and the flag set only after the body
    // returns, so a joinable-looking entry is really finished.
    w.thread = std::thread([this, body = std::move(body), done] {
        body();
        m_liveWorkers--;
        done->store(true);
    });
    m_workers.push_back(std::move(w));
}

// Takes the whole list under m_state and joins outside it, because a burn thread ending takes
// m_state itself and a join under it could deadlock.
void BurnEngine::JoinBurnThreads() {
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> guard(m_state);
        threads.swap(m_burnThreads);
    }
    // A thread cannot join itself (std::thread::join would throw), so when the caller is one of
    // the listed threads it is detached instead.
    for (auto& t : threads)
        if (t.joinable() && t.get_id() != std::this_thread::get_id())
            t.join();
        else if (t.joinable())
            t.detach();
}

// A run counts as busy from Burn or Restore until the end test, while a loop cycle waits for its
// next pass, and while any burn thread is still live.
bool BurnEngine::Busy() const {
    return m_runActive || m_cyclePending || m_liveBurnThreads > 0;
}

// A timeout of 0 waits without limit. The elapsed time is an unsigned difference, so a
// GetTickCount wrap still gives the right interval.
bool BurnEngine::WaitIdle(unsigned timeoutMs) {
    uint32_t start = GetTickCount();
    for (;;) {
        // The same three conditions as Busy; once they hold, the finished burn threads are joined
        // before returning.
        if (!m_runActive && !m_cyclePending && m_liveBurnThreads == 0) {
            JoinBurnThreads();
            return true;
        }
        // Polling every 20 ms: a run that ends a little before the timeout can still be missed by
        // up to one interval.
        if (timeoutMs && GetTickCount() - start >= timeoutMs) return false;
        Sleep(20);
    }
}

// Only live burn threads stop a close; a run that is still preparing or between loop cycles does
// not.
bool BurnEngine::CanClose() {
    // Answers false without waiting, so the window can keep its close refused and try again later.
    if (m_liveBurnThreads > 0) return false;
    JoinBurnThreads();
    return true;
}

// Returns 0 when there is no library, and kCmdBusy while anything is running or preparing, so the
// library is never released under a live card.
int BurnEngine::ReleaseLibrary() {
    if (!m_lib) return 0;
    // m_bPreparing is checked on its own because Busy() does not include it.
    if (Busy() || m_bPreparing) return kCmdBusy;
    JoinBurnThreads();
    // A library without a Release entry counts as released successfully.
    int r = m_lib->Release ? m_lib->Release() : 0;
    return r;
}

// ---- Drives -------------------------------------------------------------------------------

int BurnEngine::CheckedCount() const {
    // Counts the checked flags of the records, not of the rows, so a check made in the rows counts
    // only after SyncDriveRecords.
    std::lock_guard<std::mutex> guard(m_state);
    int n = 0;
    for (const DriveRecord& r : m_records)
        n += r.checked ? 1 : 0;
    return n;
}

// Rebuilds the drive list in two passes. The first keeps removable cards that open, are not
// already listed and report a nonzero capacity; the second reads each survivor's capacity again
// and makes its row, keeping the old check mark by letter. Rows and the letter string are then
// swapped in under m_state.
int BurnEngine::RefreshDrive() {
    static const char kFunction[] = "CVorlaneCardDlg::RefreshDrive";
    // Quick exit while another scan or a preparation holds the drives; this flag is also set by
    // PrepareThread and StartBurnThreads.
    if (m_bDriveBusy) return 0;
    // Holding "BurnCard" for the whole scan keeps it apart from PrepareThread and the burn-thread
    // start, which hold the same mutex.
    Lock burnLock(m_burnLock);
    m_bDriveBusy = true;

    // The drive table is refreshed first and then read, with at most 26 entries, one per letter.
    VpDriveRefresh();
    VpCardInfo cards[26];
    // A snapshot of the old records is taken before anything changes, so check marks can be
    // carried over by letter below.
    int count = VpDriveList(cards, 26);
    std::vector<DriveRecord> oldRecords = Drives();
    std::vector<VpCardInfo> candidates;
    std::set<std::string> identities;
    int failures = 0;
    bool early = false;
    // One failure budget of 20 covers the whole scan, not each card. For example, a stuck card
    // failing 20 times uses it up, the scan ends early and the list comes out empty.
    for (int i = 0; i < count && !early; ++i) {
        const VpCardInfo& card = cards[i];
        // Letter 'A' and non-removable devices are never offered for writing.
        if (card.letter == 'A' || !card.removable) continue;
        // A card that can be seen but not opened for lack of permission is still listed, so the
        // burn can report the missing permission rather than the card silently missing.
        bool permissionOnly = false;
        for (;;) {
            char error[256];
            // Opened only as a test and closed again at once; no handle is kept across the scan.
            VpCard* open = VpCardOpen(card.letter, 0, error, sizeof error);
            if (open) {
                VpCardClose(open);
                break;
            }
            // errno is saved at once, before logging or Sleep can change it.
            int e = errno;
            if (e == EACCES || e == EPERM) {
                // Listed all the same: the burn names the device and the
                // missing permission.
                permissionOnly = true;
                break;
            }
            // Checked before logging, so the twenty-first failure ends the scan without another
            // 200 ms wait.
            if (failures >= 20) {
                early = true;
                break;
            }
            // The error is also set as the last error, so Win32-style code that reads it sees the
            // same errno value.
            SetLastError(static_cast<unsigned>(e));
            Log(LOG_LEVEL_ERROR, __LINE__, kFunction,
                "RefreshDrive创建句柄失败,errorcode:%d, i = %d", e, failures);
            Sleep(200);
            ++failures;
        }
        if (early) break;
        // A second letter for the same physical card is skipped after the open test, so the card
        // gets one row under the first letter listed.
        if (!identities.insert(cardIdentity(card)).second) continue;
        // last is the index of the last sector, so a value of 0 means the card has no usable size
        // and is skipped.
        uint32_t last = 0;
        int r = VpCardReadCapacity(card.letter, &last);
        // When capacity can't be read for lack of permission, it is worked out from the reported
        // size. For example, 8000000000 bytes gives 15625000 sectors, so the last index is
        // 15624999, clamped to 32 bits.
        if (r != 0 && permissionOnly && card.sizeBytes >= 512) {
            last = static_cast<uint32_t>(std::min<uint64_t>(card.sizeBytes / 512 - 1, 0xFFFFFFFFu));
            r = 0;
        }
        // Other capacity read failures drop the card from this scan.
        if (r != 0) continue;
        if (last == 0) continue;
        candidates.push_back(card);
    }

    // rows and letters stay empty after an early stop, so an aborted scan clears the list rather
    // than keeping stale rows.
    std::vector<DriveRow> rows;
    std::string letters;
    if (!early) {
        // The capacity is read a second time per candidate; this time every card falls back to its
        // reported size, not just the permission-only ones.
        for (const VpCardInfo& card : candidates) {
            uint32_t last = 0;
            int r = VpCardReadCapacity(card.letter, &last);
            // Cards under 512 bytes have no fallback, because sizeBytes / 512 - 1 would wrap below
            // zero.
            if (r != 0 && card.sizeBytes >= 512) {
                last = static_cast<uint32_t>(
                    std::min<uint64_t>(card.sizeBytes / 512 - 1, 0xFFFFFFFFu));
                r = 0;
            }
            if (r != 0) {
                Log(LOG_LEVEL_INFO, __LINE__, kFunction,
                    "in if(DeviceGetPartSecCnt(chDisk, &nSecCnt ) else");
                continue;
            }
            if (last == 0) continue;
            DriveRow row;
            row.letter = card.letter;
            // Shifting by 11 divides the last sector index by 2048, the number of 512-byte sectors
            // in a MiB. For example, 15624999 gives 7629 MiB; since it is the last index and not
            // the count, the result can be one sector short.
            row.capacityMB = static_cast<int>(last >> 11);
            row.device = card.path;
            row.model = card.model;
            row.blockDevice = card.kind == VpCardBlock;
            // A card seen for the first time starts checked; one with an earlier record keeps its
            // mark.
            row.checked = true;
            // The old mark is matched by letter only, so a different card in the same letter
            // inherits it.
            for (const DriveRecord& old : oldRecords)
                if (old.letter == card.letter) {
                    row.checked = old.checked != 0;
                    break;
                }
            rows.push_back(row);
        }
        // letters lists every first-pass candidate, including any dropped by the second capacity
        // read, and is what the scan message and ScanFinished report.
        for (const VpCardInfo& card : candidates) {
            letters += card.letter;
        }
    }
    {
        // Both are swapped in together under m_state, so a reader never sees the rows of one scan
        // with the letters of another.
        std::lock_guard<std::mutex> guard(m_state);
        m_rows = rows;
        m_candidates = letters;
    }
    // 0 lets the old records' check marks win, then writes them back into the rows.
    SyncDriveRecords(0);
    EnableAfterScan();
    // m_bDriveBusy is cleared last, so a scan request arriving meanwhile is still turned away.
    if (!early) Log(LOG_LEVEL_INFO, __LINE__, kFunction, "before exit refresh");
    // Cleared only here, at the end; the early return at the top leaves it untouched.
    m_bDriveBusy = false;
    return 0;
}

// Commands are enabled only when some drive is checked and no preparation is running; control 1000
// is enabled in every case.
void BurnEngine::EnableAfterScan() {
    // Enables the command controls only when a drive is checked and no preparation is under way.
    EnableCommandControls(CheckedCount() > 0 && !m_bPreparing);
    m_observer->ControlEnabled(1000, true);
}

// Runs on a worker: it scans, reports the letters found as one message line and tells the observer
// the scan is done.
void BurnEngine::RefreshThread() {
    RefreshDrive();
    // The letters are read back from m_candidates rather than returned by RefreshDrive, so a scan
    // skipped because another was busy reports the last completed scan's letters.
    std::string letters;
    {
        std::lock_guard<std::mutex> guard(m_state);
        letters = m_candidates;
    }
    // For example, letters "EF" give the line "Removable drives found: E F ", with a space after
    // each letter.
    if (letters.empty()) {
        AddMessage(GetText(21));
    } else {
        std::string line = GetText(22);
        for (char l : letters) {
            line += l;
            line += ' ';
        }
        AddMessage(line);
    }
    // Called even when nothing was found, with an empty string.
    m_observer->ScanFinished(letters);
}

// Only posts the scan request, so the scan runs on a worker; before Initalize has made the window,
// nothing happens.
void BurnEngine::RequestRefresh() {
    if (m_window) PostMessageA(m_window, WM_REFRESH_DRIVE, 0, 0);
}

// Rebuilds the records in row order and carries each letter's run state over from its old record.
// keepOldCheck 0 makes the old check mark win and writes it back into the row; 1 keeps the row's
// own mark, as set by SetChecked.
void BurnEngine::SyncDriveRecords(int keepOldCheck) {
    std::vector<DriveRecord> records;
    std::vector<DriveRecord> painted;
    {
        std::lock_guard<std::mutex> guard(m_state);
        // rec.row is the row index, so after a rescan a record's index can change while its letter
        // stays the same.
        for (size_t i = 0; i < m_rows.size(); ++i) {
            DriveRow& row = m_rows[i];
            DriveRecord rec;
            rec.row = static_cast<int>(i);
            rec.letter = row.letter;
            rec.capacityMB = row.capacityMB;
            rec.checked = row.checked ? 1 : 0;
            rec.device = row.device;
            rec.model = row.model;
            rec.blockDevice = row.blockDevice;
            // The first old record with the same letter supplies progress, state, colour, times
            // and messages, so a card that was mid-run keeps its display across a rescan.
            for (const DriveRecord& old : m_records) {
                if (old.letter != row.letter) continue;
                rec.state = old.state;
                rec.colour = old.colour;
                rec.progress = old.progress;
                rec.lastMessage = old.lastMessage;
                rec.failReason = old.failReason;
                rec.prepareError = old.prepareError;
                rec.startTick = old.startTick;
                rec.endTick = old.endTick;
                rec.inRun = old.inRun;
                // Only with 0 does the old record override the row; a letter with no old record
                // keeps the row's mark either way.
                if (keepOldCheck == 0) {
                    rec.checked = old.checked;
                    row.checked = old.checked != 0;
                    painted.push_back(rec);
                }
                break;
            }
            // An unchecked drive is shown white, whatever colour its old run left.
            if (!rec.checked) rec.colour = kColourWhite;
            records.push_back(rec);
        }
        // The whole vector is replaced, so records for letters no longer present are dropped.
        m_records = records;
    }
    m_observer->DriveListChanged(records);
    // With no drives, commands are disabled but controls 1000 and 1019 stay usable.
    if (records.empty()) {
        EnableCommandControls(false);
        m_observer->ControlEnabled(1000, true);
        m_observer->ControlEnabled(1019, true);
    }
}

// Returns a copy made under m_state, so callers can go through it while threads change the
// records.
std::vector<DriveRecord> BurnEngine::Drives() const {
    std::lock_guard<std::mutex> guard(m_state);
    return m_records;
}

// Same copy-under-lock contract as Drives, for the rows.
std::vector<DriveRow> BurnEngine::Rows() const {
    std::lock_guard<std::mutex> guard(m_state);
    return m_rows;
}

// Reads the row's letter and flipped mark under the lock, then lets SetChecked apply it by letter.
// An index out of range is ignored.
void BurnEngine::ToggleCheck(int row) {
    char letter = 0;
    bool checked = false;
    {
        std::lock_guard<std::mutex> guard(m_state);
        // The index is checked against m_rows under the same lock that reads it, so a rescan in
        // between can't make it dangle.
        if (row < 0 || static_cast<size_t>(row) >= m_rows.size()) return;
        letter = m_rows[static_cast<size_t>(row)].letter;
        checked = !m_rows[static_cast<size_t>(row)].checked;
    }
    // SetChecked matches by letter, so the toggle reaches the same card even if the rows were
    // reordered after the lock was dropped.
    SetChecked(letter, checked);
}

// Sets the mark on every row with that letter and returns false when none has it. On success the
// records are rebuilt with the rows' marks winning, and commands are enabled only with an image
// path and a checked drive.
bool BurnEngine::SetChecked(char letter, bool checked) {
    bool found = false;
    {
        std::lock_guard<std::mutex> guard(m_state);
        // The loop doesn't stop at the first match, so every row with this letter gets the new
        // mark.
        for (DriveRow& row : m_rows)
            if (row.letter == letter) {
                row.checked = checked;
                found = true;
            }
    }
    if (!found) return false;
    // 1 keeps the mark just set; 0 would restore the old record's mark and undo the change.
    SyncDriveRecords(1);
    // Checks only that an image path is set, not m_imageAccepted; Burn checks acceptance later.
    EnableCommandControls(!ImagePath().empty() && CheckedCount() > 0);
    m_observer->ControlEnabled(1019, true);
    m_observer->ControlEnabled(1000, true);
    return true;
}

// Resets every record's colour to white and repaints each one before asking for a fresh scan, so
// the old run's colours are gone even before the scan ends.
void BurnEngine::ResetColoursAndRescan() {
    std::vector<DriveRecord> records;
    {
        std::lock_guard<std::mutex> guard(m_state);
        // Only the colours are reset; states, progress and messages stay until the next run clears
        // them.
        for (DriveRecord& r : m_records)
            r.colour = kColourWhite;
        records = m_records;
    }
    for (const DriveRecord& r : records)
        PaintRow(r);
    // The scan runs later on a worker; this call returns at once.
    RequestRefresh();
}

// ---- Image and kind -----------------------------------------------------------------------

int BurnEngine::SetImagePath(const std::string& path) {
    {
        // The path is stored even if the library then refuses it; Burn tells the two cases apart
        // by m_imageAccepted and shows text 24 or 37.
        std::lock_guard<std::mutex> guard(m_state);
        m_strImagePath = path;
    }
    // Cleared before the library call, so a Burn on another thread meanwhile sees the image as not
    // accepted.
    m_imageAccepted = false;
    // Without a library the path is still stored but can never be accepted.
    if (!m_lib) return kCmdNotInitialized;
    int r = m_lib->SetImagePath(path.c_str());
    m_imageAccepted = r == 0;
    // Only an accepted image is passed to the record.
    if (r == 0) m_record.ImageChosen(path);
    // A refusal is logged with the library's code and a description of why the image failed, using
    // the work directory as the place to look.
    if (r != 0) {
        char work[VORLANE_MAX_PATH] = "";
        VpWorkDir(work, sizeof work);
        ENGINE_ERROR(kFile, "CVorlaneCardDlg::SetImagePath", "image %s refused (code %d): %s",
                     path.c_str(), r, DescribeRejectedImage(path, work).c_str());
    }
    // Control 1005 follows acceptance: enabled for an accepted image, disabled otherwise.
    m_observer->ControlEnabled(1005, r == 0);
    return r;
}

// Returns a copy under m_state, since the path can be changed from the window while a worker reads
// it.
std::string BurnEngine::ImagePath() const {
    std::lock_guard<std::mutex> guard(m_state);
    return m_strImagePath;
}

// Guarded by m_state because the loop-cycle worker sets the kind from its own thread.
void BurnEngine::SetKind(CardKind kind) {
    std::lock_guard<std::mutex> guard(m_state);
    m_kind = kind;
}

CardKind BurnEngine::Kind() const {
    std::lock_guard<std::mutex> guard(m_state);
    return m_kind;
}

// Each field is read on its own, so a snapshot taken while a run is ending can mix values from
// before and after the end test.
LoopState BurnEngine::Loop() const {
    LoopState s;
    s.active = m_bLoopTest != 0;
    s.total = m_nLoopTotal;
    s.left = m_nLoopLeft;
    s.success = m_nLoopSuccess;
    s.nextKind = m_nNextKind;
    return s;
}

// ---- Commands -----------------------------------------------------------------------------

int BurnEngine::IsControlActive() const {
    // Returns the activeFirstPartSize value from option.cfg as a number. A missing file or key
    // gives 292, any other open failure gives -1; Burn acts only on the value 1.
    static const char kFunction[] = "CVorlaneCardDlg::IsControlActive";
    // An empty work path is handled as an open failure, with -1 as the result.
    std::string option = workPath("option.cfg");
    // The file is opened only to tell a missing file from one that can't be opened; the value
    // itself is read through the profile call.
    FILE* f = option.empty() ? nullptr : std::fopen(option.c_str(), "rb");
    if (!f) {
        // A missing option file holds no active option.
        if (!option.empty() && errno == ENOENT) {
            // ENOENT is handled like a missing key, returning the same 292, so callers can't tell
            // the two apart.
            Log(LOG_LEVEL_ERROR, __LINE__, kFunction, "Get item [%s] value failed!",
                "activeFirstPartSize");
            return 292;
        }
        // -1 covers any other reason the file could not be opened, and also an empty work path.
        Log(LOG_LEVEL_ERROR, __LINE__, kFunction, "open %s file failed!", option.c_str());
        return -1;
    }
    std::fclose(f);
    // The same sentinel pattern as in Initalize: an impossible default marks the key as absent.
    const char kMissing[] = "\x01missing";
    char value[VORLANE_MAX_PATH];
    GetPrivateProfileStringA("OPTION", "activeFirstPartSize", kMissing, value, sizeof value,
                             option.c_str());
    // When the key is absent the profile call copies the sentinel, and the code below goes by
    // that.
    if (std::strcmp(value, kMissing) == 0) {
        Log(LOG_LEVEL_ERROR, __LINE__, kFunction, "Get item [%s] value failed!",
            "activeFirstPartSize");
        return 292; // the parser's not-found code
    }
    Log(LOG_LEVEL_ERROR, __LINE__, kFunction, "get item[%s] value = %s", "activeFirstPartSize",
        value);
    // atoi reads a leading number and gives 0 for non-numeric text, so "yes" is treated like "0".
    return std::atoi(value);
}

// Returns the letter of the first drive where the empty first partition leaves 1024 MiB or less,
// or 0 when every drive has room. For example, FirstPartSize 3000 on a 4000 MiB card gives 4024 >=
// 4000, so that card's letter is returned.
char BurnEngine::CheckFirstPartSize() const {
    static const char kFunction[] = "CVorlaneCardDlg::OnBnClickedBtnBurn";
    std::string option = workPath("option.cfg");
    // A missing key or file gives 0, so only the 1024 MiB margin is tested.
    int firstPartSize = GetPrivateProfileIntA("OPTION", "FirstPartSize", 0, option.c_str());
    // Goes over every record, checked or not, so an unchecked small card can block the burn too.
    for (const DriveRecord& r : Drives()) {
        Log(LOG_LEVEL_INFO, __LINE__, kFunction, "%d %d", r.capacityMB - 1024, firstPartSize);
        // Widened to long long so a huge FirstPartSize can't overflow when 1024 is added.
        if (static_cast<long long>(firstPartSize) + 1024 >= r.capacityMB) return r.letter;
    }
    return 0;
}

// Reads the loop count from the first line of loop.txt. A missing file turns loop testing off; an
// existing one turns it on with left and total set to that count.
void BurnEngine::ReadLoopFile() {
    std::string path = workPath("loop.txt");
    // With no work path or no readable file, loop testing is switched off and the status line
    // cleared.
    FILE* f = path.empty() ? nullptr : std::fopen(path.c_str(), "r");
    if (!f) {
        m_bLoopTest = 0;
        m_observer->StatusLine(""); // no loop line left over from an earlier loop test
        return;
    }
    // Lines longer than 255 characters are read only in part, but the count is taken from the
    // start anyway.
    char line[256] = "";
    // An empty file gives an empty line, so the count comes out 0.
    if (!std::fgets(line, sizeof line, f)) line[0] = 0;
    std::fclose(f);
    // For example, "5\n" gives a loop of 5 runs. A file with no number gives 0, but loop testing
    // is still on; after the first run m_nLoopLeft is -1 and no next cycle starts.
    int n = leadingNumber(line);
    m_nLoopLeft = n;
    m_nLoopTotal = n;
    m_nLoopSuccess = 0;
    // Set after the counters, so a reader that sees the flag on also sees the new counts.
    m_bLoopTest = 1;
    m_observer->StatusLine("");
    m_observer->ControlEnabled(1012, true);
}

// Starts a burn run once the checks pass: an initialised library, not busy, an accepted image and,
// with the first-partition option active, room on every drive. It reads the loop file and marks
// the run active before the preparation worker starts.
int BurnEngine::Burn() {
    static const char kFunction[] = "CVorlaneCardDlg::OnBnClickedBtnBurn";
    // Ordered so the cheap, non-interactive refusals come before any message box.
    if (!m_lib) return kCmdNotInitialized;
    // m_bPreparing is tested on its own because Busy() does not include it.
    if (Busy() || m_bPreparing) return kCmdBusy;
    // A rejected image is never replaced by an earlier one: nothing to burn
    // (without an accepted image no card tool is loaded either).
    if (ImagePath().empty() || !m_imageAccepted) {
        // Text 24 covers no path at all and text 37 a path the library refused.
        MessageBoxA(nullptr, GetText(ImagePath().empty() ? 24 : 37).c_str(), "VorlaneCard", MB_OK);
        return kCmdNoImage;
    }
    // Only the value 1 turns the check on; 292 for a missing file or key and -1 for a read failure
    // both leave it off.
    if (IsControlActive() == 1) {
        Log(LOG_LEVEL_INFO, __LINE__, kFunction,
            "you have actived the first partition size setting function!");
        // Checks every drive against FirstPartSize plus 1024 MiB before anything is written.
        char letter = CheckFirstPartSize();
        if (letter) {
            MessageBoxA(nullptr, FillText(GetText(33), 'c', std::string(1, letter)).c_str(),
                        "VorlaneCard", MB_OK);
            return kCmdFirstPartTooLarge;
        }
    }
    // Reloaded on each Burn, so a changed loop.txt takes effect on the next press.
    ReadLoopFile();
    // -1 starts the loop sequence; StartBurnThreads sets it again from the chosen kind.
    m_nNextKind = -1;
    m_nLoopSuccess = 0;
    // Set before the worker starts, so Busy() is already true and a second press returns kCmdBusy.
    m_runActive = true;
    StartWorker([this] { PrepareThread(false); });
    return 0;
}

// Same start as Burn but skips the image and first-partition checks. It marks the run as a restore
// so loop cycles repeat restores.
int BurnEngine::Restore() {
    if (!m_lib) return kCmdNotInitialized;
    if (Busy() || m_bPreparing) return kCmdBusy;
    // Loop counting works as in Burn, from loop.txt.
    ReadLoopFile();
    // 1 is the value the loop-cycle worker turns into WM_RESTORE_CARD; StartBurnThreads leaves
    // m_nNextKind alone for restores, so every cycle of the loop restores again.
    m_nNextKind = 1;
    m_nLoopSuccess = 0;
    // Marked active at once, like Burn, so Busy() shuts out a second start.
    m_runActive = true;
    StartWorker([this] { PrepareThread(true); });
    return 0;
}

// Called by each burn thread before and after the library burn (0, then 1). It is copied under
// m_state, so changing it during a run affects only threads that have not read it yet.
void BurnEngine::SetBurnThreadHook(BurnThreadHook hook) {
    std::lock_guard<std::mutex> guard(m_state);
    m_burnThreadHook = std::move(hook);
}

// Turns off the loop and disables control 1012. A run in progress finishes; the end test and the
// pause worker then start no further cycle.
void BurnEngine::StopLoop() {
    m_bLoopTest = 0;
    m_observer->ControlEnabled(1012, false);
}

// Sets the interrupt flag first, so PrepareThread stops formatting and StartBurnThreads fails the
// cards not yet started, then stops the loop.
void BurnEngine::Interrupt() {
    m_interrupted = true;
    StopLoop();
}

// One place for the command controls, so every enable or disable goes through the observer.
void BurnEngine::EnableCommandControls(bool enable) {
    m_observer->CommandsEnabled(enable);
}

// Repaints one row through the observer from a copy of its record; callers take the copy under
// m_state before calling.
void BurnEngine::PaintRow(const DriveRecord& record) {
    m_observer->RowChanged(record);
}

// Serialised by "ListRes", so message lines from several burn threads reach the observer one at a
// time.
void BurnEngine::AddMessage(const std::string& line) {
    // Callers that already hold "ListRes", such as BurnCardThread, take it again here, which
    // relies on the named mutex allowing the same thread in twice.
    Lock listLock(m_listLock);
    m_observer->AddMessage(line);
}

// Runs on a worker. It first joins the last run's threads and checks the image for burns. Then,
// under "BurnCard", it clears messages and progress, probes and prepares each checked card, and
// keeps any error per letter. After a 300 ms pause it starts the burn threads.
void BurnEngine::PrepareThread(bool restore) {
    // The previous run's threads may still be finishing their cards (the
    // partition tables are written after the card tool reported): a card is
    // never formatted while its last burn is still writing.
    JoinBurnThreads();
    // A damaged image writes no card at all: checked once, before any card
    // is formatted, and the damaged item is named.
    if (!restore && m_lib->CheckImage) {
        // The image check runs only for burns and only when the library offers it; a restore
        // writes no image, so it skips the check.
        char reason[512] = {};
        // The reason buffer is zeroed first, so a check that writes no reason still gives an empty
        // C string.
        const int check = m_lib->CheckImage(reason, sizeof reason);
        // A failed check ends the run at once, before any card is probed or formatted.
        if (check != 0) {
            AddMessage("The image check failed (" + std::to_string(check) + "): " + reason +
                       ". No card was written.");
            // These flags are cleared in the same order as when a run ends, so the commands come
            // back and Busy() turns false.
            m_bPreparing = false;
            EnableCommandControls(true);
            m_runActive = false;
            m_observer->RunEnded(false);
            return;
        }
    }
    // records is a snapshot taken under m_state and used for the rest of the preparation, so a
    // rescan meanwhile doesn't change which cards are prepared.
    std::vector<DriveRecord> records;
    {
        // The scan and the thread start also take "BurnCard", so neither can overlap with
        // formatting the cards.
        Lock burnLock(m_burnLock);
        // Setting m_bDriveBusy turns away scans that check the flag before they wait on the lock.
        m_bDriveBusy = true;
        m_bPreparing = true;
        // Commands stay disabled through preparation; the end test or an early stop enables them
        // again.
        EnableCommandControls(false);
        {
            Lock listLock(m_listLock);
            m_observer->MessagesCleared();
        }
        // 0 brings the old check marks back into the rows before the cards are chosen.
        SyncDriveRecords(0);
        {
            std::lock_guard<std::mutex> guard(m_state);
            // Progress is reset in the records first, then shown, so observer and records agree on
            // 0.
            for (DriveRecord& r : m_records)
                r.progress = 0;
            records = m_records;
        }
        for (const DriveRecord& r : records) {
            m_observer->Progress(r.letter, 0);
            PaintRow(r);
        }
        {
            std::lock_guard<std::mutex> guard(m_state);
            // Cleared before probing, so only failures from this run reach StartBurnThreads.
            m_probeFailed.clear();
        }
        // Each checked card is probed and then prepared in turn, so the time adds up over all
        // cards.
        for (const DriveRecord& r : records) {
            // Once closing has started, the cards not yet reached are skipped, so no more card is
            // formatted.
            if (!r.checked || m_closing) continue;
            // A non-empty result is the reason the probe failed; empty means the card passed or
            // probing is off.
            std::string probeFailure = CheckCardBeforeWriting(r.letter);
            if (!probeFailure.empty()) {
                // Not one byte goes to a card that does not hold its capacity.
                std::lock_guard<std::mutex> guard(m_state);
                m_probeFailed[r.letter] = probeFailure;
                continue;
            }
            std::string detail;
            // An interrupted run formats nothing more; 0 here counts as success, and
            // StartBurnThreads then fails the card because of the interrupt.
            int prepared = m_interrupted ? 0 : PrepareCardExfat(r.letter, &detail);
            // For example, a failure with code 5 stores "<detail> (code 5)", and StartBurnThreads
            // skips that card.
            if (prepared == 0)
                detail.clear();
            else
                detail += " (code " + std::to_string(prepared) + ")";
            // The error is stored in every record with this letter, the same rule SetChecked uses
            // for rows.
            std::lock_guard<std::mutex> guard(m_state);
            for (DriveRecord& rec : m_records)
                if (rec.letter == r.letter) rec.prepareError = detail;
        }
        // Cleared before "BurnCard" is released, so a scan that gets the lock next can run
        // normally.
        m_bDriveBusy = false;
    }
    // A short pause between formatting and the first burn, outside the lock.
    Sleep(300);
    // Called outside the "BurnCard" block, because StartBurnThreads takes that mutex itself for
    // burns.
    StartBurnThreads(restore);
    // Cleared only after the threads are started, so Burn still refuses while they are starting.
    m_bPreparing = false;
}

// Runs the checks switched on by VpCardCheckEnabled before any byte is written. It returns an
// empty string to go ahead, or the reason the capacity probe failed.
std::string BurnEngine::CheckCardBeforeWriting(char letter) {
    // The read-back record is ended first in all cases, so any record left from an earlier run is
    // closed before a new one begins.
    static const char kFunction[] = "CVorlaneCardDlg::CheckCardBeforeWriting";
    // The read-back record starts before the first write of the run, so that
    // the preparation's writes are checked too.
    VpVerifyEnd(letter);
    // Recording starts here, before the preparation writes, so those writes are read back too.
    if (VpCardCheckEnabled("verify")) VpVerifyBegin(letter);
    // With probing off the card is accepted here, but the read-back record started above stays on.
    if (!VpCardCheckEnabled("probe")) return std::string();
    // A probe that fails without a reason leaves this empty, and the fallback text below is used.
    char reason[512] = "";
    // The row shows the probe as a phase of its own while it runs.
    auto showProbing = [&](bool probing) {
        // Sets the probing flag on every record with this letter and repaints the last one;
        // nothing is painted if the letter has no record.
        DriveRecord changed;
        {
            std::lock_guard<std::mutex> guard(m_state);
            for (DriveRecord& rec : m_records)
                if (rec.letter == letter) {
                    rec.probing = probing;
                    changed = rec;
                }
        }
        // A default record has letter 0, so this tests whether any record matched.
        if (changed.letter) PaintRow(changed);
    };
    // The flag is cleared again right after the probe, whatever its result.
    showProbing(true);
    uint32_t start = GetTickCount();
    // The probe's time is logged with its result, to show how long the probe held up preparation.
    int r = VpCardProbe(letter, reason, sizeof reason);
    showProbing(false);
    Log(LOG_LEVEL_INFO, __LINE__, kFunction, "%c: capacity probe %d in %u ms %s", letter, r,
        GetTickCount() - start, reason);
    // 0 means the card passed, and the read-back record stays on for the burn.
    if (r == 0) return std::string();
    // A failed card is not written, so its read-back record is closed here.
    VpVerifyEnd(letter);
    // A probe that fails without a reason still gives a non-empty text, so the caller treats the
    // card as failed.
    return reason[0] ? reason : "the capacity probe failed";
}

// Resets the rows and picks the burn mode from the kind, then marks every checked card as in the
// run before any thread starts. It starts one BurnCardThread per card that is ready, and fails the
// rest through the callback; if nothing could be counted as started, the run ends here.
void BurnEngine::StartBurnThreads(bool restore) {
    static const char kFunction[] = "CVorlaneCardDlg::BurnCard";
    // Shared ending when nothing was started: the drives are freed, the run flag is cleared and
    // the observer hears of a failed run.
    auto nothingStarted = [&] {
        m_bDriveBusy = false;
        m_runActive = false;
        m_observer->RunEnded(false);
    };
    // Only a burn takes "BurnCard" here; a restore starts its threads without it.
    if (!restore) WaitForSingleObject(m_burnLock, INFINITE);
    if (!restore) {
        Log(LOG_LEVEL_INFO, __LINE__, kFunction, "%s Ln(%d) In BurnCard", "BurnCard", __LINE__);
        Log(LOG_LEVEL_INFO, __LINE__, kFunction, "%s Ln(%d) Step 2", "BurnCard", __LINE__);
    }
    // Control 1004 is disabled alongside the commands and comes back at the end test or below when
    // nothing started.
    EnableCommandControls(false);
    m_observer->ControlEnabled(1004, false);
    VpDispatchThreadMessages();
    if (!restore) {
        // A burn with no drive records rescans up to 5 times, 200 ms apart, before going on.
        for (int i = 0; i < 5 && Drives().empty(); ++i) {
            RefreshDrive();
            Sleep(200);
        }
    }
    // The snapshot below decides which cards take part; later changes to the check marks don't
    // affect this run.
    std::vector<DriveRecord> records;
    {
        Lock listLock(m_listLock);
        std::lock_guard<std::mutex> guard(m_state);
        // Per-run fields are cleared under both locks, so a late callback from the last run can't
        // write into a row that is being reset.
        for (DriveRecord& r : m_records) {
            r.colour = kColourWhite;
            r.progress = 0;
            r.failReason.clear();
            r.lastMessage.clear();
            r.inRun = false;
        }
        records = m_records;
    }
    for (const DriveRecord& r : records)
        PaintRow(r);
    // Restores keep mode 3; only burns take the mode from the chosen kind.
    int mode = 3;
    if (!restore) {
        Log(LOG_LEVEL_INFO, __LINE__, kFunction, "%s Ln(%d) Step 3", "BurnCard", __LINE__);
        CardKind kind = Kind();
        // The next loop cycle is set from the kind: after Product it is -1, which the loop turns
        // into Startup, and after Startup it is 0, which turns into Product, so a burn loop
        // alternates the two.
        if (kind == CardKind::Product) {
            mode = BurnModeProduct;
            m_nNextKind = -1;
        } else if (kind == CardKind::Startup) {
            mode = BurnModeStartup;
            m_nNextKind = 0;
        } else {
            // No kind chosen: "BurnCard" is released first, since this path returns before the
            // release below.
            ReleaseMutex(m_burnLock);
            MessageBoxA(nullptr, GetText(23).c_str(), "VorlaneCard", MB_OK);
            m_runActive = false;
            m_observer->RunEnded(false);
            return;
        }
    }
    // Started before any thread, so the record is open when the first card calls CardStarted.
    m_record.BeginRun(ImagePath(), mode, m_lib);
    int started = 0;
    // Opened before any card can end; the end test's exchange on this flag lets exactly one
    // callback close the run.
    m_runOpen = true;
    // While closing, the list is emptied so no card is marked or started and started stays 0.
    if (m_closing) records.clear(); // the engine is going away: start nothing
    // The run's members are fixed before any of them can report: a card
    // that fails at once never ends the run while the others wait to start.
    {
        // All chosen cards become Running first. For example, with E and F chosen, a failure on E
        // can't end the run, because F is already Running and the end test sees it.
        Lock listLock(m_listLock);
        std::lock_guard<std::mutex> guard(m_state);
        for (const DriveRecord& snapshot : records)
            for (DriveRecord& r : m_records)
                if (snapshot.checked && r.letter == snapshot.letter) {
                    r.inRun = true;
                    r.state = DriveState::Running;
                    r.startTick = GetTickCount();
                    r.endTick = 0;
                    r.verifying = false;
                }
    }
    // Cards are handled in record order; a card that fails here is reported at once, while the
    // others are still being started.
    for (const DriveRecord& snapshot : records) {
        // Kept set while starting, so scans are turned away; it is cleared at the end of the run.
        m_bDriveBusy = true;
        // Unchecked cards are not part of the run and are left as they are.
        if (!snapshot.checked) continue;
        // A card that failed preparation, or any card after an interrupt, is failed through the
        // callback rather than written, so it ends like any failed card.
        if (!snapshot.prepareError.empty() || m_interrupted) {
            // A card whose preparation failed is not written (a restore would
            // otherwise report a card without a file system as restored); an
            // interrupted run starts no further card. It ends failed, the
            // others go on.
            std::string why = m_interrupted ? "the run was interrupted before this card was started"
                                            : "preparing the card failed: " + snapshot.prepareError;
            // Called while "BurnCard" is held on burns; the callback takes "ListRes" and m_state
            // but not "BurnCard".
            MessageCallBackFunc(snapshot.letter, why.c_str(), CardMessageFailed);
            // Counted as started, because the callback has ended it and the run's end is now left
            // to the callback.
            ++started;
            continue;
        }
        if (!restore)
            Log(LOG_LEVEL_INFO, __LINE__, kFunction, "%s Ln(%d) Create Thread%c ", "BurnCard",
                __LINE__, snapshot.letter);
        // The letter is copied so the thread lambda captures a value, not a reference into the
        // snapshot.
        char letter = snapshot.letter;
        // m_state is held while the thread is created, so the new thread waits on its first
        // m_state access until this entry is in the list.
        std::lock_guard<std::mutex> guard(m_state);
        ++started;
        // A probe-failed card counts as started but gets no thread; its failure is reported after
        // "BurnCard" is released.
        if (m_probeFailed.count(letter)) continue; // reported below, after the lock
        // Incremented before the thread exists, so Busy() and CanClose see it at once.
        m_liveBurnThreads++;
        // The thread holds this engine's pointer; the destructor joins it through m_burnThreads
        // before the engine goes away.
        m_burnThreads.emplace_back([this, letter, mode] { BurnCardThread(letter, mode); });
    }
    // For burns, "BurnCard" is released only after every thread is started, so a scan can't run
    // while cards are being started.
    if (!restore) ReleaseMutex(m_burnLock);
    // Swapped out under m_state, so the failures are reported without holding m_state while the
    // callback takes it.
    std::map<char, std::string> probeFailed;
    {
        std::lock_guard<std::mutex> guard(m_state);
        probeFailed.swap(m_probeFailed);
    }
    // A failure is reported only for a card that was checked in this run's snapshot and only while
    // not closing, matching the cards marked in the run.
    for (const auto& [letter, reason] : probeFailed) {
        bool chosen = false;
        for (const DriveRecord& r : records)
            chosen = chosen || (r.checked && r.letter == letter);
        if (chosen && !m_closing) MessageCallBackFunc(letter, reason.c_str(), CardMessageFailed);
    }
    // started is 0 only when no checked card was in the snapshot; any card failed above or
    // probe-failed counts as started and leaves the ending to the callback.
    if (started == 0) {
        m_runOpen = false;
        EnableCommandControls(true);
        m_observer->ControlEnabled(1004, true);
        nothingStarted();
    }
}

// One thread per card: it tells the record the card started, runs the hook around the library
// burn, and closes the read-back record. It then covers the failures the library can't report
// itself, records the ended card, and drops the live count last.
void BurnEngine::BurnCardThread(char letter, int mode) {
    static const char kFunction[] = "CVorlaneCardDlg::BurnCardThread";
    Log(LOG_LEVEL_INFO, __LINE__, kFunction, "Ln %d In BurnCard Thread pParam = %x", __LINE__,
        static_cast<unsigned>(static_cast<unsigned char>(letter)));
    // CardStarted comes before the burn, so the record holds the card even if the library never
    // calls back.
    m_record.CardStarted(letter);
    // The hook is copied under m_state, so this thread keeps one hook for both calls even if
    // SetBurnThreadHook runs meanwhile.
    BurnThreadHook hook;
    {
        std::lock_guard<std::mutex> guard(m_state);
        hook = m_burnThreadHook;
    }
    // 0 before the library burn and 1 after it.
    if (hook) hook(letter, 0);
    // Blocks until the library has finished this card; its callbacks reach MessageCallBackFunc
    // meanwhile, from this or other threads.
    int r = m_lib->BurnCard(static_cast<char>(static_cast<unsigned char>(letter)), mode, 0);
    VpVerifyEnd(letter); // the library has read the card back (or the run failed)
    // The hook's second call comes after the read-back record has ended.
    if (hook) hook(letter, 1);
    // The library reports the card run's result itself; what it cannot
    // report is a failure after the card tool said "done" (the partition
    // table written last) or a run that ended without any result.
    DriveState state = DriveState::Idle;
    // Only a record still in the run is looked at, so a card dropped by a rescan is left alone.
    bool found = false;
    {
        // "ListRes" is held around the state change and its message, as in MessageCallBackFunc, so
        // this change and the end test there don't interleave.
        Lock listLock(m_listLock);
        DriveRecord changed;
        {
            std::lock_guard<std::mutex> guard(m_state);
            // state keeps the value from before any change made here, so the Done-to-Failed case
            // below doesn't also trigger the "no result" report.
            for (DriveRecord& rec : m_records)
                if (rec.inRun && rec.letter == letter) {
                    found = true;
                    state = rec.state;
                    // For example, the library reported Done but BurnCard returned 146: the row
                    // becomes Failed with "writing the partition table failed (code 146)".
                    if (r != 0 && rec.state == DriveState::Done) {
                        char text[128];
                        std::snprintf(text, sizeof text,
                                      "writing the partition table failed (code %d)", r);
                        rec.state = DriveState::Failed;
                        rec.colour = kColourFailed;
                        rec.failReason = text;
                        changed = rec;
                    }
                    break;
                }
        }
        // Repainted and reported while "ListRes" is still held.
        if (changed.letter) {
            PaintRow(changed);
            AddMessage(std::string(1, letter) + ": " + changed.failReason);
        }
    }
    // An Idle or Running state after the burn returned means the library sent no result. The card
    // is failed through the callback, which can then end the run.
    if (found && (state == DriveState::Idle || state == DriveState::Running)) {
        char text[128];
        std::snprintf(text, sizeof text, "the card run ended without a result (code %d)", r);
        MessageCallBackFunc(letter, text, CardMessageFailed);
    }
    // The card has ended for good (its tables written): its record.
    if (found && m_record.Active()) {
        // The record is copied again after the callback above, so CardEnded sees the card's final
        // state.
        DriveRecord ended;
        {
            std::lock_guard<std::mutex> guard(m_state);
            for (const DriveRecord& rec : m_records)
                if (rec.inRun && rec.letter == letter) ended = rec;
        }
        // Letter 0 means the record was gone by then, and nothing is recorded.
        if (ended.letter) {
            m_record.CardEnded(ended, r);
            m_observer->CardRecorded(letter);
        }
    }
    // Dropped last, so Busy() and CanClose stay true until the card's record is written.
    m_liveBurnThreads--;
}

// ---- The library's callback ---------------------------------------------------------------

namespace {

// The code a failure text names ("... (code 146)", "error 207"), or -1.
int failureCode(const char* text) {
    // Copied into a std::string so rfind can search from the end; text must not be null.
    std::string t(text);
    // "code " is tried before "error ", so "error 207 (code 146)" gives 146, while "error 207" on
    // its own gives 207.
    for (const char* word : {"code ", "error "}) {
        // rfind takes the last occurrence, so when a text names several codes, the last one is
        // used.
        size_t at = t.rfind(word);
        if (at == std::string::npos) continue;
        at += std::strlen(word);
        // Only a digit right after the word counts; "code x" goes on to the next word and ends as
        // -1.
        if (at < t.size() && t[at] >= '0' && t[at] <= '9') return std::atoi(t.c_str() + at);
    }
    // -1 marks a text that names no code, and is logged as it is.
    return -1;
}

} // namespace

// Takes every library message for a card. It passes the raw event to the observer, updates the
// card's record by message code under m_state, and repaints and reports outside that lock. When
// the message ended the card, it runs the end test, and for the last card closes the run and may
// schedule the next loop cycle.
int BurnEngine::MessageCallBackFunc(char letter, const char* text, int code) {
    static const char kFunction[] = "CVorlaneCardDlg::MessageCallBackFunc";
    // A null text is treated as empty throughout, so the comparisons below never read a null.
    if (!text) text = "";
    // The observer gets the text before the "X: " prefix is stripped and before any state change.
    m_observer->CardEvent(letter, text, code);
    // Some of the library's texts carry the drive letter already.
    if (text[0] == letter && text[1] == ':' && text[2] == ' ') text += 3;
    // Held from here to the end, so the state change and the end test happen in one piece, and two
    // cards ending at once can't both think they are last.
    Lock listLock(m_listLock);
    DriveRecord rec;
    // These flags carry what happened under m_state to the painting and end test below, which run
    // without m_state.
    bool found = false;
    bool ended = false;
    bool success = false;
    bool phaseChanged = false;
    {
        std::lock_guard<std::mutex> guard(m_state);
        // The drive's record in the run; outside a run, its checked record.
        DriveRecord* r = nullptr;
        // A record in the current run is preferred, so a card that was unchecked during the run
        // still gets its messages.
        for (DriveRecord& candidate : m_records)
            if (candidate.inRun && candidate.letter == letter) {
                r = &candidate;
                break;
            }
        // Outside a run, the checked record with this letter is used, so a failure reported before
        // marking still reaches a row.
        for (DriveRecord& candidate : m_records)
            if (!r && candidate.checked && candidate.letter == letter) {
                r = &candidate;
                break;
            }
        // With no matching record nothing changes, and the call is reported as an unknown drive
        // below.
        if (r) {
            found = true;
            // Done and Failed are final: later Done or Failed messages don't change them, and only
            // the text fields are still updated.
            bool final = r->state == DriveState::Done || r->state == DriveState::Failed;
            switch (code) {
            // Only the first Done ends the card and counts it as a success; a repeat is ignored.
            case CardMessageDone:
                if (!final) {
                    r->state = DriveState::Done;
                    r->colour = kColourDone;
                    r->verifying = false;
                    r->progress = 100;
                    r->endTick = GetTickCount();
                    success = true;
                    ended = true;
                }
                break;
            // A progress message moves an unfinished card back to Running; the number is taken
            // from the text even for a finished one.
            case CardMessageProgress:
                // A late progress text never reopens a finished drive.
                if (!final) {
                    r->state = DriveState::Running;
                    r->colour = kColourRunning;
                }
                // For example, "37%" gives 37; text without a leading number sets the progress to
                // 0.
                r->progress = leadingNumber(text);
                break;
            // These two codes change neither the record nor the display.
            case CardMessageText30:
            case CardMessageText50:
                break;
            // Only the first failure sets the reason and the end time; later ones just update the
            // last message.
            case CardMessageFailed:
                if (!final) {
                    r->state = DriveState::Failed;
                    r->colour = kColourFailed;
                    r->verifying = false;
                    r->failReason = text;
                    r->endTick = GetTickCount();
                    ended = true;
                }
                // Set on every failure message, final or not, so the row shows the latest text.
                r->lastMessage = text;
                break;
            // Any other code is kept as the card's last message and also drives the read-back
            // phase.
            default:
                r->lastMessage = text;
                // The library's read-back runs between these two texts.
                if (!final && std::strcmp(text, "verifying") == 0 && !r->verifying) {
                    // The phase starts only on a card that is not final and not yet verifying, so
                    // a repeated "verifying" doesn't repaint.
                    r->verifying = phaseChanged = true;
                } else if (std::strcmp(text, "verified") == 0 && r->verifying) {
                    r->verifying = false;
                    phaseChanged = true;
                }
                break;
            }
            // Copied while m_state is held, so painting below uses a consistent record.
            rec = *r;
        }
    }
    // The commands are enabled again so a message for an unknown drive can't leave the window
    // locked.
    if (!found) {
        EnableCommandControls(true);
        return kCallbackUnknownDrive;
    }
    // Longer texts are cut at 1024 bytes, so a very long library message is shortened in the list.
    char line[1024];
    // The text has already lost its own "X: " prefix, so the letter appears once.
    std::snprintf(line, sizeof line, "%c: %s", letter, text);
    // Done and progress are shown only in the row; failures and other texts also go to the message
    // list.
    switch (code) {
    case CardMessageDone:
        PaintRow(rec);
        m_observer->Progress(letter, 100);
        break;
    case CardMessageProgress:
        PaintRow(rec);
        m_observer->Progress(letter, rec.progress);
        break;
    case CardMessageText30:
    case CardMessageText50:
        break;
    case CardMessageFailed:
        PaintRow(rec);
        AddMessage(line);
        // The log of a failed run shows which card failed and why.
        if (ended)
            ENGINE_ERROR(kFile, kFunction, "%c: the card failed (code %d): %s", letter,
                         failureCode(text), text);
        break;
    default:
        if (phaseChanged) PaintRow(rec);
        AddMessage(line);
        break;
    }
    // Only a message that ended a card can end the run.
    if (!ended) return 0;

    // The end test, under "ListRes" with the state change: exactly one
    // callback ends a run.
    {
        // Any card still Idle or Running in the run keeps the run open; this runs under "ListRes"
        // together with the state change above.
        std::lock_guard<std::mutex> guard(m_state);
        // Cards outside the run, including unchecked ones, don't hold up the end.
        for (const DriveRecord& r : m_records)
            if (r.inRun && (r.state == DriveState::Idle || r.state == DriveState::Running))
                return 0;
    }
    // exchange makes only the first callback to get here close the run; a late final message after
    // the end finds the flag already false.
    if (!m_runOpen.exchange(false)) return 0;
    EnableCommandControls(true);
    m_observer->ControlEnabled(1004, true);
    // Decremented for every run, loop or not; loop counts are read only while m_bLoopTest is on.
    m_nLoopLeft--;
    // success is the last-ending card's own result, so a run counts as successful when its final
    // card was Done, whatever the others did.
    if (success) m_nLoopSuccess++;
    m_bDriveBusy = false;
    m_bPreparing = false;
    Log(LOG_LEVEL_INFO, __LINE__, kFunction, "release mutex allfinish");
    bool nextCycle = false;
    // For example, loop total 3 after the first run has m_nLoopLeft 2 and the status reads "Loop
    // Test (1/3) success(1)" when that run's last card succeeded.
    if (m_bLoopTest) {
        char status[128];
        std::snprintf(status, sizeof status, "Loop Test (%d/%d) success(%d)",
                      m_nLoopTotal - m_nLoopLeft, m_nLoopTotal.load(), m_nLoopSuccess.load());
        m_observer->StatusLine(status);
        // Another cycle starts only while looping is on, runs are left and the engine isn't
        // closing; m_bLoopTest is read again here, because Stop may have cleared it.
        if (m_bLoopTest && m_nLoopLeft > 0 && !m_closing) nextCycle = true;
    }
    // Control 1012 stays enabled only when another cycle follows.
    if (!nextCycle) m_observer->ControlEnabled(1012, false);
    m_observer->RunEnded(success);
    // m_cyclePending keeps Busy() true from here until the posted burn or restore clears it.
    if (nextCycle) {
        // The pause runs on its own thread, so the thread that delivered the
        // last result (possibly the window's) is not held for it.
        m_cyclePending = true;
        StartWorker([this] {
            // The pause is read when the cycle starts, in 50 ms slices, so Stop or closing takes
            // effect within about 50 ms.
            unsigned pause = m_loopPauseMs;
            // For example, a 120 ms pause sleeps 50, 50, then 20.
            for (unsigned waited = 0; waited < pause && m_bLoopTest && !m_closing; waited += 50)
                Sleep(std::min(50u, pause - waited));
            if (!m_bLoopTest || m_closing) {
                // Stop during the pause: no further cycle.
                m_observer->ControlEnabled(1012, false);
                m_cyclePending = false;
                m_runActive = false;
                return;
            }
            // -1 after a Product run starts Startup, 0 after a Startup run starts Product, and any
            // other value, as set by Restore, posts another restore.
            int next = m_nNextKind;
            // Kind is set before the message is posted, so StartBurnThreads reads the new kind
            // when the cycle starts.
            if (next == -1) {
                SetKind(CardKind::Startup);
                m_observer->KindChanged(CardKind::Startup);
                PostMessageA(m_window, WM_BURN_CARD, 0, 0);
            } else if (next == 0) {
                SetKind(CardKind::Product);
                m_observer->KindChanged(CardKind::Product);
                PostMessageA(m_window, WM_BURN_CARD, 0, 0);
            } else {
                // A restore cycle changes no kind.
                PostMessageA(m_window, WM_RESTORE_CARD, 0, 0);
            }
        });
    } else {
        // The run is fully ended only here or when a pending cycle is cancelled; m_runActive stays
        // set across cycles.
        m_runActive = false;
    }
    return 0;
}

// Puts value into text in place of the first %<conversion>, matching the letter in either case,
// and turns "%%" into "%". For example, "drive %c: full", 'c', "E" gives "drive E: full". Later %c
// stay as written, and the text is never passed to printf.
std::string FillText(const std::string& text, char conversion, const std::string& value) {
    // The case-insensitive match lets a translation write %C where the built-in text has %c.
    const char upper = static_cast<char>(std::toupper(static_cast<unsigned char>(conversion)));
    std::string out;
    bool filled = false;
    for (size_t i = 0; i < text.size(); ++i) {
        // A '%' as the last character is copied as it is.
        if (text[i] == '%' && i + 1 < text.size()) {
            char next = text[i + 1];
            // "%%" always becomes one '%', before and after the value is filled in.
            if (next == '%') {
                out += '%';
                ++i;
                continue;
            }
            // Only the first match is filled; the flag makes any later %c fall through and be
            // copied as literal text.
            if ((next == conversion || next == upper) && !filled) {
                out += value;
                filled = true;
                ++i;
                continue;
            }
        }
        // Characters after an unmatched '%' come through the following passes unchanged.
        out += text[i];
    }
    return out;
}

} // namespace vorlane::engine
