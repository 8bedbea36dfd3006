// The library's only export, GetInterface, and the single library object,
// built when the library is loaded and released when it is unloaded.
#include "CardManFunc.h"

#include "Export.h"
#include "LibraryTables.h"

namespace vorlane::cardfun {
namespace {

// Set by BuildLibrary at load and reset to null by ReleaseLibrary. Every wrapper below tests it
// and returns a fixed fallback when it is null.
CardManFunc* g_library = nullptr;

// Runs when the library is loaded, so the object exists before any table function is reached.
__attribute__((constructor)) void BuildLibrary() {
    g_library = new CardManFunc();
    g_library->LoadAtStartup();
}

__attribute__((destructor)) void ReleaseLibrary() {
    if (!g_library) return;
    g_library->Release();
    delete g_library;
    g_library = nullptr;
}

// Each wrapper forwards to the single object. With no object, each returns its own failure code,
// or zero or null.
int Initialize() {
    return g_library ? g_library->Initialize() : kNoPluginCenter;
}
int Release() {
    return g_library ? g_library->Release() : 0;
}
int GetVersion() {
    return 100;
}
int SetImagePath(const char* path) {
    return g_library ? g_library->SetImagePath(path) : kImageRejected;
}
// The third argument is accepted to fit the table's signature and is dropped.
int BurnCard(char letter, int mode, int) {
    return g_library ? g_library->BurnCard(letter, mode) : kBurnFailed;
}
int MessageCallBack(HWND window, int code, ToolParam* block) {
    return g_library ? g_library->MessageCallBack(window, code, block) : kNullBlock;
}
int SetMessageCallBack(MessageFunc func) {
    return g_library ? g_library->SetMessageCallBack(func) : 0;
}
int SetMainWindow(HWND window) {
    return g_library ? g_library->SetMainWindow(window) : 0;
}
HWND GetMainWindow() {
    return g_library ? g_library->GetMainWindow() : nullptr;
}
int CheckImage(char* reason, uint32_t reasonSize) {
    return g_library ? g_library->CheckImage(reason, reasonSize) : kImageRejected;
}

VorlaneCardFunTable g_table;

} // namespace
} // namespace vorlane::cardfun

VORLANE_EXPORT void* GetInterface(const char* /*ignored*/) {
    using namespace vorlane::cardfun;
    // The table is refilled on every call and the same static address is returned, so all callers
    // share one table; the argument is never read.
    g_table = VorlaneCardFunTable{Initialize,    Release,         GetVersion,         SetImagePath,
                                  BurnCard,      MessageCallBack, SetMessageCallBack, SetMainWindow,
                                  GetMainWindow, CheckImage};
    return &g_table;
}
