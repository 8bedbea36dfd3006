// A stand-in card-functions library for the engine tests: each drive letter
// plays one way a card run can end.
//   E  reports done, then fails writing its partition table (returns 257)
//   F  returns 257 without reporting any result
//   G  reports progress and done, returns 0
//   H  reports failure (60) and returns 257
//   I  fails its read-back ("verify: ...")
//   K  writes, then waits until "$VORLANE_HOME/release" exists (at most a
//      minute) and reports done: a card still running while others ended
// G, I and K write 1 MiB + 997 bytes to their card through the card layer.
// An image whose path names "damaged" fails the image check (slot 9).
#include "Interfaces.h"
#include "LibraryTables.h"
#include "VorlanePlatform.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

MessageFunc g_message = nullptr;

int Initialize() {
    return 0;
}
int Release() {
    return 0;
}
int GetVersion() {
    return 100;
}
std::string g_image;
int SetImagePath(const char* path) {
    g_image = path ? path : "";
    return 0;
}
int CheckImage(char* reason, uint32_t size) {
    if (g_image.find("damaged") == std::string::npos) return 0;
    std::snprintf(reason, size, "image item RFSFAT16/SYSTEM_FEX000000 is damaged");
    return 4603;
}
int writeSome(char letter) {
    VpCard* card = VpCardOpen(letter, 1, nullptr, 0);
    if (!card) return 257;
    std::vector<char> data((1 << 20) + 997, 0x5A);
    int r = VpCardWrite(card, 4096, data.data(), data.size());
    return VpCardClose(card) == 0 && r == 0 ? 0 : 257;
}

int BurnCard(char letter, int, int) {
    if (!g_message) return 257;
    g_message(letter, "0", CardMessageProgress);
    if ((letter == 'G' || letter == 'I' || letter == 'K') && writeSome(letter) != 0) {
        g_message(letter, "the card cannot be written", CardMessageFailed);
        return 257;
    }
    switch (letter) {
    case 'I':
        g_message(letter, "verify: sector 2056 differs from the image", CardMessageFailed);
        return 258;
    case 'K': {
        const char* home = std::getenv("VORLANE_HOME");
        std::string release = std::string(home ? home : ".") + "/release";
        for (int i = 0; i < 600 && access(release.c_str(), F_OK) != 0; ++i)
            usleep(100000);
        g_message(letter, "100%", CardMessageDone);
        return 0;
    }
    case 'E':
        g_message(letter, "100%", CardMessageDone);
        return 257;
    case 'F':
        return 257;
    case 'G':
        g_message(letter, "50%", CardMessageProgress);
        g_message(letter, "100%", CardMessageDone);
        return 0;
    default:
        g_message(letter, "the card is too small", CardMessageFailed);
        return 257;
    }
}
int MessageCallBack(HWND, int, ToolParam*) {
    return 0;
}
int SetMessageCallBack(MessageFunc f) {
    g_message = f;
    return 0;
}
HWND g_window = nullptr;
int SetMainWindow(HWND w) {
    g_window = w;
    return 0;
}
HWND GetMainWindow() {
    return g_window;
}

const VorlaneCardFunTable kTable = {
    Initialize,         Release,       GetVersion,    SetImagePath, BurnCard, MessageCallBack,
    SetMessageCallBack, SetMainWindow, GetMainWindow, CheckImage};

} // namespace

extern "C" __attribute__((visibility("default"))) void* GetInterface(const char* id) {
    if (id && std::strcmp(id, VORLANE_IID_CARDFUN) == 0)
        return const_cast<VorlaneCardFunTable*>(&kTable);
    return nullptr;
}
