// vorlane: the command-line front end of the burn engine.
//
// Exit status: 0 when every card finished, 1 when any card failed (or the
// program could not start), 2 for usage errors and refused input.
#include "Arguments.h"
#include "BurnEngine.h"
#include "CardTargets.h"
#include "CliObserver.h"
#include "DriveDiscovery.h"
#include "ImageKind.h"
#include "Interrupt.h"
#include "Report.h"
#include "Settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using namespace vorlane;
using cli::Options;
using engine::BurnEngine;
using engine::DriveRecord;

namespace {

std::string realPath(const std::string& path) {
    char resolved[PATH_MAX];
    // Falls back to the path as given when it cannot be resolved (for example it does not exist).
    return realpath(path.c_str(), resolved) ? std::string(resolved) : path;
}

// Maps the engine's start-up codes to a reason for stderr; unknown codes get a general text.
const char* startupReason(int code) {
    switch (code) {
    case engine::kInitAlreadyRunning:
        return "another VorlaneCard program is using this work directory";
    case engine::kInitNoPluginCenter:
        return "the plug-in centre Hubrix.so is missing";
    case engine::kInitCardFunNotLoaded:
        return "VorlaneCardFun.so could not be loaded";
    case engine::kInitLanguageNotLoaded:
        return "the language plug-in Vocabraex.so could not be loaded";
    case engine::kInitLanguageFile:
        return "the language file VorlaneCard.lan could not be loaded";
    case engine::kInitCardFunMissing:
        return "VorlaneCardFun.so offers no card-functions table";
    case engine::kInitCardFunFailed:
        return "the card-functions library did not initialise (see the log)";
    case engine::kInitConfigParser:
        return "config.cfg in the work directory cannot be written";
    default:
        return "start-up failed";
    }
}

// Maps the CARD arguments to letters of the drive list. Paths are given a
// letter first (VpDriveAssign); a block device that holds a mounted system
// file system is refused.
int assignPaths(const std::vector<std::string>& args, std::vector<std::string>& wanted) {
    for (const std::string& a : args) {
        // "e" and "E:" both name card E; letters before D are refused like any other character.
        if (a.size() == 1 || (a.size() == 2 && a[1] == ':')) {
            char l = static_cast<char>(std::toupper(static_cast<unsigned char>(a[0])));
            if (l < 'D' || l > 'Z') {
                std::fprintf(stderr, "vorlane: %s is not a card letter (D to Z)\n", a.c_str());
                return 2;
            }
            wanted.push_back(std::string(1, l));
            continue;
        }
        struct stat st;
        if (stat(a.c_str(), &st) != 0) {
            std::fprintf(stderr, "vorlane: card %s: %s\n", a.c_str(), std::strerror(errno));
            return 2;
        }
        if (S_ISBLK(st.st_mode)) {
            std::string real = realPath(a);
            std::string name = real.substr(real.rfind('/') + 1);
            // sysfs has a "partition" entry only for partitions, so its presence means a partition
            // rather than a whole disk was named.
            if (access(("/sys/class/block/" + name + "/partition").c_str(), F_OK) == 0) {
                std::fprintf(stderr, "vorlane: card %s is a partition; name the whole disk\n",
                             a.c_str());
                return 2;
            }
            if (platform::HoldsSystemFileSystem(name)) {
                std::fprintf(
                    stderr,
                    "vorlane: card %s holds a mounted system file system; it is never written\n",
                    a.c_str());
                return 2;
            }
        } else if (!S_ISREG(st.st_mode)) {
            std::fprintf(stderr, "vorlane: card %s is neither a block device nor a file\n",
                         a.c_str());
            return 2;
        }
        // A card named again (a hard link, a second path) keeps its one letter.
        char letter = VpDriveAssign(0, a.c_str());
        if (!letter) {
            std::fprintf(stderr, "vorlane: card %s: no free drive letter\n", a.c_str());
            return 2;
        }
        wanted.push_back(std::string(1, letter));
    }
    return 0;
}

// Letters of the rows named by `wanted` (letters or real paths).
int selectCards(BurnEngine& eng, const std::vector<std::string>& wanted,
                std::vector<char>& letters) {
    std::vector<DriveRecord> rows = eng.Drives();
    // With no CARD arguments every card in the drive list is chosen.
    if (wanted.empty()) {
        for (const DriveRecord& r : rows)
            letters.push_back(r.letter);
    } else {
        for (const std::string& w : wanted) {
            char found = 0;
            // No break: when several rows match, the last one wins.
            for (const DriveRecord& r : rows)
                if ((w.size() == 1 && r.letter == w[0]) ||
                    (w.size() > 1 && realPath(r.device) == w))
                    found = r.letter;
            if (!found) {
                std::fprintf(stderr,
                             "vorlane: card %s: not found among the cards (see vorlane list)\n",
                             w.c_str());
                return 2;
            }
            letters.push_back(found);
        }
    }
    // Every row is set checked or unchecked, so only the chosen ones are burned.
    for (const DriveRecord& r : rows) {
        bool chosen = false;
        for (char l : letters)
            chosen = chosen || l == r.letter;
        eng.SetChecked(r.letter, chosen);
    }
    return 0;
}

// Block devices are written only after the user confirmed them.
int confirmDevices(const std::vector<DriveRecord>& selected, bool yes) {
    for (const DriveRecord& r : selected) {
        // Card files are never confirmed; only block devices need access and confirmation.
        if (!r.blockDevice) continue;
        // Tests read and write access before asking, so the user is not asked to confirm a disk
        // that cannot be written.
        if (access(r.device.c_str(), R_OK | W_OK) != 0) {
            int e = errno;
            std::fprintf(
                stderr,
                "vorlane: %c: %s: %s (writing a card needs root or membership of the disk group)\n",
                r.letter, r.device.c_str(), std::strerror(e));
            return 1;
        }
        if (yes) continue;
        // Without --yes, a real disk needs a terminal on standard input; a script without one gets
        // status 2.
        if (!isatty(0)) {
            std::fprintf(stderr,
                         "vorlane: %c: %s is a real disk; confirm on a terminal or pass --yes\n",
                         r.letter, r.device.c_str());
            return 2;
        }
        std::fprintf(stderr, "Everything on %s (%s, %d MiB) will be overwritten.\n",
                     r.device.c_str(), r.model.c_str(), r.capacityMB);
        std::string real = realPath(r.device);
        std::vector<platform::MountedPartition> mounted =
            platform::MountedPartitions(real.substr(real.rfind('/') + 1));
        if (!mounted.empty()) {
            std::fprintf(stderr, "These file systems on it will be unmounted first:\n");
            for (const platform::MountedPartition& m : mounted)
                std::fprintf(stderr, "  %s (%s) on %s\n", m.device.c_str(), m.type.c_str(),
                             m.target.c_str());
        }
        std::fprintf(stderr, "Type %s to go on: ", r.device.c_str());
        char answer[256] = "";
        if (!std::fgets(answer, sizeof answer, stdin)) answer[0] = 0;
        // Strips the line end; on end of input the answer stays empty and therefore never matches.
        answer[std::strcspn(answer, "\r\n")] = 0;
        // The answer must equal the device path exactly, as shown in the prompt; any other answer
        // stops before anything is written.
        if (r.device != answer) {
            std::fprintf(stderr, "vorlane: not confirmed; nothing written\n");
            return 1;
        }
    }
    return 0;
}

int list(BurnEngine& eng, bool json) {
    std::vector<DriveRecord> rows = eng.Drives();
    if (json) {
        // One JSON array, "[]" without cards.
        std::string items;
        for (const DriveRecord& r : rows) {
            char item[1024];
            // Each card is formatted into a 1024-byte buffer, with a comma before every card but
            // the first.
            std::snprintf(item, sizeof item,
                          "%s{\"card\":\"%c\",\"device\":\"%s\",\"model\":\"%s\","
                          "\"capacityMB\":%d,\"kind\":\"%s\"}",
                          items.empty() ? "" : ",", r.letter, cli::JsonEscape(r.device).c_str(),
                          cli::JsonEscape(r.model).c_str(), r.capacityMB,
                          r.blockDevice ? "block" : "virtual");
            items += item;
        }
        std::printf("[%s]\n", items.c_str());
        return 0;
    }
    if (rows.empty()) {
        // An empty list prints the engine's text 21 and still succeeds.
        std::printf("%s\n", eng.GetText(21).c_str());
        return 0;
    }
    std::printf("%-4s  %-40s  %-24s  %10s\n", "CARD", "DEVICE", "MODEL", "CAPACITY");
    for (const DriveRecord& r : rows)
        std::printf("%c:    %-40s  %-24s  %8dM\n", r.letter, r.device.c_str(), r.model.c_str(),
                    r.capacityMB);
    return 0;
}

int summary(BurnEngine& eng, const std::vector<char>& letters, bool json, double totalSeconds) {
    std::vector<DriveRecord> records = eng.Drives();
    bool allDone = true;
    std::string jsonCards;
    if (!json)
        std::printf("\n%-4s  %-30s  %-7s  %8s  %s\n", "CARD", "DEVICE", "RESULT", "TIME",
                    "MESSAGE");
    for (char l : letters) {
        const DriveRecord* rec = nullptr;
        // Looks the letter up again after the run; a card that is no longer listed is reported as
        // failed.
        for (const DriveRecord& r : records)
            if (r.letter == l) rec = &r;
        bool done = rec && rec->state == engine::DriveState::Done;
        allDone = allDone && done;
        double seconds =
            rec && rec->endTick && rec->startTick ? (rec->endTick - rec->startTick) / 1000.0 : 0.0;
        std::string message = !rec
                                  ? "the card disappeared"
                                  : (!rec->failReason.empty() ? rec->failReason : rec->lastMessage);
        // A preparation error is added only for a card that did not finish and only when the
        // message does not already contain it; for example "write error" becomes "write error;
        // preparation: unmount failed".
        if (rec && !done && !rec->prepareError.empty() &&
            message.find(rec->prepareError) == std::string::npos)
            message +=
                (message.empty() ? "" : "; ") + std::string("preparation: ") + rec->prepareError;
        std::string device = rec ? rec->device : "";
        if (json) {
            char item[1024];
            std::snprintf(item, sizeof item,
                          "%s{\"card\":\"%c\",\"device\":\"%s\",\"result\":\"%s\",\"seconds\":%.1f,"
                          "\"message\":\"%s\"}",
                          jsonCards.empty() ? "" : ",", l, cli::JsonEscape(device).c_str(),
                          done ? "done" : "failed", seconds, cli::JsonEscape(message).c_str());
            jsonCards += item;
        } else {
            std::printf("%c:    %-30s  %-7s  %7.1fs  %s\n", l, device.c_str(),
                        done ? "done" : "FAILED", seconds, message.c_str());
        }
    }
    engine::LoopState loop = eng.Loop();
    if (json) {
        char loopText[160] = "";
        // Loop progress appears only while a loop is active; done is total minus left, so a total
        // of 5 with 2 left gives 3.
        if (loop.active)
            std::snprintf(loopText, sizeof loopText,
                          ",\"loop\":{\"total\":%d,\"done\":%d,\"success\":%d}", loop.total,
                          loop.total - loop.left, loop.success);
        std::printf(
            "{\"type\":\"summary\",\"card\":null,\"ok\":%s,\"seconds\":%.1f%s,\"cards\":[%s]}\n",
            allDone ? "true" : "false", totalSeconds, loopText, jsonCards.c_str());
    }
    std::fflush(stdout);
    // 0 only when every selected card reached Done.
    return allDone ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    // A non-negative value is an exit status that ends the program before the arguments are
    // parsed.
    if (int r = cli::RecordCommandLine(argc, argv); r >= 0) return r;
    Options o;
    switch (cli::ParseArguments(argc, argv, o)) {
    case cli::ParseResult::Exit:
        // An exit after printing (such as help) still fails when standard output cannot be
        // flushed.
        return std::fflush(stdout) == 0 ? 0 : 1;
    case cli::ParseResult::Usage:
        return 2;
    case cli::ParseResult::Run:
        break;
    }
    if (!o.cardsDir.empty()) {
        struct stat st;
        if (stat(o.cardsDir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            std::fprintf(stderr, "vorlane: --cards-dir %s is not a directory\n",
                         o.cardsDir.c_str());
            return 2;
        }
        // Stored as an absolute path, so later directory changes do not alter which directory is
        // meant.
        setenv("VORLANE_CARDS_DIR", realPath(o.cardsDir).c_str(), 1);
        // Virtual cards only: no real disk is offered beside them.
        setenv("VORLANE_CARDS_ONLY", "1", 1);
    } else if (const char* env = std::getenv("VORLANE_CARDS_DIR")) {
        // Relative to where the user is, not to the work directory.
        std::string dir = cli::AbsolutePath(env);
        // Leaves room for the 7 bytes of "/E.card" after the directory.
        if (dir.size() + 7 > cli::kMaxPathBytes) // "/E.card" is appended
            return cli::UsageError("", "VORLANE_CARDS_DIR is " + std::to_string(dir.size()) +
                                           " bytes long; at most " +
                                           std::to_string(cli::kMaxPathBytes - 7) + " fit");
        // An empty variable is left as it is.
        if (*env) setenv("VORLANE_CARDS_DIR", dir.c_str(), 1);
    }
    const std::string& image = o.image;
    VpEnterWorkDir();
    // Settings need neither an image nor cards, so the command runs before they are checked.
    if (o.command == "settings") return cli::RunSettings(o.settings, o.json);

    if (!image.empty()) {
        struct stat st;
        if (stat(image.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
            std::fprintf(stderr, "vorlane: image %s: %s\n", o.image.c_str(),
                         errno ? std::strerror(errno) : "not a regular file");
            return 2;
        }
    }
    std::vector<std::string> wanted;
    // Card arguments are checked and given letters before the engine exists; any refusal returns
    // 2.
    if (int r = assignPaths(o.cards, wanted)) return r;

    cli::OutputMode mode = o.json
                               ? cli::OutputMode::Json
                               : (isatty(1) ? cli::OutputMode::Terminal : cli::OutputMode::Plain);
    // The observer gets the image size as the amount per card; restore has no image and passes 0.
    uint64_t bytesPerCard = 0;
    if (!image.empty()) {
        struct stat st;
        if (stat(image.c_str(), &st) == 0) bytesPerCard = static_cast<uint64_t>(st.st_size);
    }
    cli::CliObserver observer(mode, bytesPerCard);
    BurnEngine eng(&observer);
    if (o.command == "list") {
        // Read-only: no work directory lock and no library, so the cards can
        // be listed while a burn runs.
        eng.RefreshDrive();
        return list(eng, o.json);
    }
    cli::BlockInterrupts(); // before the engine starts its first thread
    // The command line names its image (restore needs none): the one
    // remembered in "config.cfg" is not opened.
    int r = eng.Initalize(false, false);
    if (r != 0) {
        std::fprintf(stderr, "vorlane: %s (code %d)\n", startupReason(r), r);
        return 1;
    }
    // On every way out the library is released while the plug-in centre
    // is still alive (not from the exit handlers).
    struct ReleaseAtEnd {
        // Declared after eng, so it runs before the engine itself is destroyed; WaitIdle comes
        // first so no job is still running when the library is released.
        BurnEngine& engine;
        ~ReleaseAtEnd() {
            engine.WaitIdle();
            engine.ReleaseLibrary();
        }
    } releaseAtEnd{eng};
    // Before the run starts an interrupt ends the program at once (nothing
    // is written yet); during the run it ends the run cleanly.
    cli::LoopFile loopFile;
    std::atomic<bool> runStarted{false};
    cli::WatchInterrupts(
        [&eng, &loopFile, &runStarted] {
            // Restores the loop file before leaving, and the exit status is 128 plus the signal
            // number.
            if (!runStarted) {
                loopFile.Restore();
                _exit(128 + cli::InterruptSignal());
            }
            eng.Interrupt();
        },
        [&eng, &loopFile] {
            // The second callback clears the magic blocks of checked cards still running and
            // restores the loop file.
            std::string running;
            for (const DriveRecord& rec : eng.Drives())
                if (rec.checked && rec.state == engine::DriveState::Running) running += rec.letter;
            cli::ClearMagicBlocks(running);
            loopFile.Restore();
        });
    // Lists the cards only after start-up, so the selection works on the current drives.
    eng.RefreshDrive();

    std::vector<char> letters;
    if (int s = selectCards(eng, wanted, letters)) return s;
    if (letters.empty()) {
        std::fprintf(stderr, "vorlane: %s\n", eng.GetText(21).c_str());
        return 1;
    }
    std::vector<DriveRecord> selected;
    for (const DriveRecord& rec : eng.Drives())
        if (rec.checked) selected.push_back(rec);
    // Target checks come before confirmation; either can end the program with its own status.
    if (int c = cli::CheckCardTargets(selected, image, o.yes)) return c;
    if (int c = confirmDevices(selected, o.yes)) return c;

    // A loop count is written only when one was asked for; when it cannot be set, nothing is
    // burned.
    if (o.loop > 0 && !loopFile.Set(o.loop)) return 1;
    // A negative pause means none was given and the engine keeps its own.
    if (o.loopPause >= 0) eng.SetLoopPause(static_cast<unsigned>(o.loopPause));

    uint32_t start = GetTickCount();
    // From here an interrupt is passed to the engine instead of ending the program.
    runStarted = true;
    if (o.command == "burn") {
        // The engine may refuse the image; the reason is worked out against the work directory.
        int accepted = eng.SetImagePath(image);
        if (accepted != 0) {
            char work[VORLANE_MAX_PATH] = "";
            VpWorkDir(work, sizeof work);
            std::fprintf(stderr, "vorlane: image %s: %s (code %d)\n", o.image.c_str(),
                         engine::DescribeRejectedImage(image, work).c_str(), accepted);
            return 1;
        }
        // Any kind other than "startup" burns a product card.
        eng.SetKind(o.kind == "startup" ? engine::CardKind::Startup : engine::CardKind::Product);
        r = eng.Burn();
    } else {
        r = eng.Restore();
    }
    if (r != 0) {
        std::fprintf(stderr, "vorlane: %s could not start (code %d)\n", o.command.c_str(), r);
        return 1;
    }
    // Waits for every card, flushes the observer's output and restores the loop file before the
    // summary reads the final states.
    eng.WaitIdle();
    observer.Finish();
    loopFile.Restore();
    int status = summary(eng, letters, o.json, (GetTickCount() - start) / 1000.0);
    // An interrupted run exits with 128 plus the signal (130 for SIGINT) whatever the cards'
    // results.
    if (int signal = cli::InterruptSignal()) return 128 + signal;
    return status;
}
