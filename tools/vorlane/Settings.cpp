/*
 * Reads and changes the two OPTION settings of the work directory's option.cfg, the card-writing
 * plug-in and the empty first partition, through the profile-file calls, and prints the result as
 * text or JSON. RunSettings first loads the stored state and then applies the request over it: a
 * field below 0 leaves a setting alone, 1 turns it on and 0 turns it off. Any change first takes
 * TakeWorkDirectoryLock, validates the plug-in name and the size, and writes the keys. The file is
 * always read again at the end, so the printed state is what is stored.
 */
#include "Settings.h"

#include "CliObserver.h"
#include "EngineLog.h"
#include "ToolSource.h"
#include "VorlanePlatform.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace vorlane::cli {
namespace {

const char kFile[] = "SettingDialog";

std::string withoutSpaces(const std::string& text) {
    std::string out;
    for (char c : text)
        if (c != ' ') out += c;
    return out;
}

// The value is returned as read from the file. A missing key reads as an empty string, and a value
// is cut to fit 260 bytes.
std::string readKey(const std::string& option, const char* key) {
    char value[260] = "";
    GetPrivateProfileStringA("OPTION", key, "", value, sizeof value, option.c_str());
    return value;
}

// Writes "OPTION"/key = value; non-zero on success.
int SetKeyStringValue(const std::string& option, const char* value, const char* key) {
    // Any non-zero result of the write counts as success.
    if (WritePrivateProfileStringA("OPTION", key, value, option.c_str()) != 0) return 1;
    ENGINE_ERROR(kFile, "CSettingDialog::SetKeyStringValue", "save to %s item failed", key);
    std::fprintf(stderr, "vorlane: %s: saving %s failed\n", option.c_str(), key);
    return 0;
}

} // namespace

bool TakeWorkDirectoryLock() {
    // The handle is cached in a static and never closed, so later calls in the same process
    // succeed at once.
    static void* lock = nullptr; // held until the process ends
    if (lock) return true;
    lock = CreateMutexA(nullptr, 0, "BurnCard");
    // When the name already exists, the mutex belongs to another program, so this handle is closed
    // and the call fails.
    if (lock && GetLastError() != ERROR_ALREADY_EXISTS) return true;
    if (lock) CloseHandle(lock);
    lock = nullptr;
    char dir[VORLANE_MAX_PATH] = "";
    VpWorkDir(dir, sizeof dir);
    std::fprintf(stderr, "vorlane: another VorlaneCard program is using the work directory %s\n",
                 dir);
    return false;
}

int RunSettings(const SettingsRequest& request, bool json) {
    char optionPath[VORLANE_MAX_PATH];
    if (VpWorkPath(optionPath, sizeof optionPath, "option.cfg") != 0) {
        std::fprintf(stderr, "vorlane: work directory path too long\n");
        return 1;
    }
    const std::string option = optionPath;
    // The state the dialog would open with.
    bool toolOn = GetPrivateProfileIntA("OPTION", "activeToolsrc", 0, option.c_str()) != 0;
    bool sizeOn = GetPrivateProfileIntA("OPTION", "activeFirstPartSize", 0, option.c_str()) != 0;
    const std::string nameAtOpening = readKey(option, "Toolsrc");
    std::string toolEdit = nameAtOpening;
    std::string sizeEdit = readKey(option, "FirstPartSize");
    // A request value of -1 leaves the stored setting in place, and only a value of 1 replaces the
    // text.
    if (request.toolSource >= 0) toolOn = request.toolSource == 1;
    if (request.toolSource == 1) toolEdit = request.toolSourceName;
    if (request.firstPartSize >= 0) sizeOn = request.firstPartSize == 1;
    if (request.firstPartSize == 1) sizeEdit = request.firstPartSizeText;

    const bool changing = request.toolSource >= 0 || request.firstPartSize >= 0;
    // The options steer the cards being written: no change while another
    // program burns from this work directory (the lock is held to the end).
    if (changing && !TakeWorkDirectoryLock()) return 1;
    if (changing) {
        // 1. The plug-in file must exist under its name without spaces.
        std::string rawName = toolOn ? toolEdit : std::string();
        if (toolOn) {
            char workDir[VORLANE_MAX_PATH];
            std::string name, full;
            if (VpWorkDir(workDir, sizeof workDir) != 0) return 1;
            // Only a Missing result stops the change. The key is then written from the name that
            // ResolveToolSource returned, and not written when that name is empty.
            if (ResolveToolSource(toolEdit, workDir, &name, &full) == ToolSource::Missing) {
                std::fprintf(stderr,
                             "vorlane: the card-writing plug-in file %s does not exist or cannot "
                             "be read (the name is a file in the work directory, or img)\n",
                             full.c_str());
                return 2;
            }
            if (!name.empty()) SetKeyStringValue(option, name.c_str(), "Toolsrc");
        }
        // 2. The size: decimal digits only.
        if (sizeOn) {
            // Spaces are removed before the check, so "1 024" is stored as "1024". An empty size
            // leaves the stored FirstPartSize unchanged.
            std::string size = withoutSpaces(sizeEdit);
            if (!size.empty()) {
                if (size.find_first_not_of("0123456789") != std::string::npos) {
                    std::fprintf(stderr,
                                 "vorlane: the first partition size must be given in MiB as digits "
                                 "only: %s\n",
                                 sizeEdit.c_str());
                    return 2;
                }
                SetKeyStringValue(option, size.c_str(), "FirstPartSize");
            }
        }
        // Only these two flag writes turn a failed save into exit status 1.
        if (!SetKeyStringValue(option, toolOn ? "1" : "0", "activeToolsrc")) return 1;
        if (!SetKeyStringValue(option, sizeOn ? "1" : "0", "activeFirstPartSize")) return 1;
        // The partition-table file made for the option goes with it.
        if (!sizeOn) unlink("mbr_new.fex");
        // When the plug-in is turned off rawName is empty, so a stored name still makes the
        // restart note appear.
        if (rawName != nameAtOpening)
            std::fprintf(
                stderr,
                "vorlane: the card-writing plug-in changes at the next start of the program\n");
    }
    // Read back from the file rather than from the request, so that the output shows what was
    // actually saved.
    const std::string name = readKey(option, "Toolsrc");
    const std::string size = readKey(option, "FirstPartSize");
    toolOn = GetPrivateProfileIntA("OPTION", "activeToolsrc", 0, option.c_str()) != 0;
    sizeOn = GetPrivateProfileIntA("OPTION", "activeFirstPartSize", 0, option.c_str()) != 0;
    if (json) {
        std::printf("{\"type\":\"settings\",\"card\":null,\"file\":\"%s\",\"activeToolsrc\":%d,"
                    "\"Toolsrc\":\"%s\","
                    "\"activeFirstPartSize\":%d,\"FirstPartSize\":\"%s\"}\n",
                    JsonEscape(option).c_str(), toolOn ? 1 : 0, JsonEscape(name).c_str(),
                    sizeOn ? 1 : 0, JsonEscape(size).c_str());
    } else {
        std::printf("%s\n  card-writing plug-in: %s%s\n  empty first partition: %s%s%s\n",
                    option.c_str(), toolOn ? "custom " : "standard", toolOn ? name.c_str() : "",
                    sizeOn ? "on, " : "off", sizeOn ? size.c_str() : "", sizeOn ? " MiB" : "");
    }
    return 0;
}

} // namespace vorlane::cli
