// `vorlane report`: the production record of this station (or of the line,
// when a line server is set): counts by day, station, image and reader slot,
// the reasons that cost the most cards, or the records as CSV or JSON.
//
// Exit status: 0, 1 when the record cannot be read, 2 for a usage error.
#include "Report.h"

#include "RunRecord.h"
#include "VorlanePlatform.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace vorlane::cli {
namespace {

// The usage text is printed to stdout for --help and to stderr after a usage error.
const char kReportUsage[] =
    "usage: vorlane report [--since DAY] [--until DAY] [--station NAME] [--card SERIAL]\n"
    "                      [--csv | --json] [--local] [--record URL]\n"
    "\n"
    "  DAY is YYYY-MM-DD (local time; --until includes that day), YYYY-MM-DD HH:MM,\n"
    "  \"today\" or \"yesterday\". Without --since and --until every record counts.\n"
    "  --card finds a card's history by its serial, CID, device or card file.\n"
    "  --csv, --json: the records themselves instead of the summary.\n"
    "  --local: this station's record file even when a line server is set.\n";

// Always returns 2, the usage-error status.
int reportUsage(const char* problem) {
    if (problem) std::fprintf(stderr, "vorlane report: %s\n", problem);
    std::fputs(kReportUsage, stderr);
    return 2;
}

// Milliseconds since 1970 of a local day or minute; `endOfDay` moves a bare
// day to the following midnight. False for text that is no such time.
bool parseDay(const std::string& text, bool endOfDay, int64_t* ms) {
    struct tm t;
    std::memset(&t, 0, sizeof t);
    time_t now = std::time(nullptr);
    bool dayOnly = true;
    // "today" and "yesterday" start from local midnight. Going back to day 0 of a month is left to
    // mktime, which normalises it to the last day of the previous month.
    if (text == "today" || text == "yesterday") {
        localtime_r(&now, &t);
        t.tm_hour = t.tm_min = t.tm_sec = 0;
        if (text == "yesterday") t.tm_mday -= 1;
    } else {
        int y = 0, mo = 0, d = 0, h = 0, mi = 0;
        char extra = 0;
        // n == 5 means a time was matched with nothing after it. A sixth match would mean trailing
        // text, and the value is rejected.
        int n = std::sscanf(text.c_str(), "%4d-%2d-%2d %2d:%2d%c", &y, &mo, &d, &h, &mi, &extra);
        if (n == 5) {
            dayOnly = false;
        } else if (!(n == 3 &&
                     std::sscanf(text.c_str(), "%4d-%2d-%2d%c", &y, &mo, &d, &extra) == 3)) {
            return false;
        }
        if (mo < 1 || mo > 12 || d < 1 || d > 31 || h < 0 || h > 23 || mi < 0 || mi > 59)
            return false;
        t.tm_year = y - 1900;
        t.tm_mon = mo - 1;
        t.tm_mday = d;
        t.tm_hour = h;
        t.tm_min = mi;
    }
    // For --until, a bare day becomes the following midnight, so the whole day counts. mktime
    // turns day 31 + 1 into day 1 of the next month.
    if (dayOnly && endOfDay) t.tm_mday += 1;
    // -1 lets mktime decide whether daylight saving time applies on that local day.
    t.tm_isdst = -1;
    time_t seconds = std::mktime(&t);
    if (seconds == static_cast<time_t>(-1)) return false;
    *ms = static_cast<int64_t>(seconds) * 1000;
    return true;
}

// Passed to Report as its output callback. Each piece of text goes unchanged to stdout, and 0 is
// returned for every piece.
int printText(const char* text, void*) {
    std::fputs(text, stdout);
    return 0;
}

int runReport(const std::vector<std::string>& args, bool json) {
    RecordFilter filter;
    // The filter is zeroed first, so 0 means unset for both time bounds and null for station and
    // card. size tells the record library which layout of the filter it was given.
    std::memset(&filter, 0, sizeof filter);
    filter.size = sizeof filter;
    filter.useLine = 1;
    // --json before the command selects JSON records. --csv and --json inside the report arguments
    // override this, and the last one given wins.
    int format = json ? RecordJson : RecordSummaryText;
    std::string station, card;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        auto value = [&](const char* name, std::string* out) {
            if (i + 1 >= args.size()) return false;
            (void)name;
            *out = args[++i];
            return true;
        };
        std::string v;
        if (a == "-h" || a == "--help") {
            std::fputs(kReportUsage, stdout);
            return 0;
        } else if (a == "--since" || a == "--until") {
            if (!value(a.c_str(), &v)) return reportUsage((a + " needs a day").c_str());
            int64_t* target = a == "--since" ? &filter.sinceMs : &filter.untilMs;
            if (!parseDay(v, a == "--until", target))
                return reportUsage((a + " " + v + ": not a day (YYYY-MM-DD)").c_str());
        } else if (a == "--station") {
            if (!value("--station", &station)) return reportUsage("--station needs a name");
        } else if (a == "--card") {
            if (!value("--card", &card) || card.empty())
                return reportUsage("--card needs a serial");
        } else if (a == "--csv") {
            format = RecordCsv;
        } else if (a == "--json") {
            format = RecordJson;
        } else if (a == "--local") {
            filter.useLine = 0;
        } else {
            return reportUsage(("unexpected argument " + a).c_str());
        }
    }
    // The order check runs only when both bounds are set. Equal bounds count as an empty range and
    // are refused.
    if (filter.sinceMs && filter.untilMs && filter.untilMs <= filter.sinceMs)
        return reportUsage("--until lies before --since");
    // These pointers stay valid because station and card live until runReport returns.
    if (!station.empty()) filter.station = station.c_str();
    if (!card.empty()) filter.card = card.c_str();

    // The record is opened after changing into the work directory.
    VpEnterWorkDir();
    engine::RunRecord record;
    int r = record.Open();
    if (r != 0) {
        std::fprintf(stderr,
                     "vorlane report: the production record cannot be opened (code %d); is "
                     "Annalix.so installed beside vorlane?\n",
                     r);
        return 1;
    }
    // useLine is remembered before the Report call. The message below is printed when a line was
    // wanted and the record has one, yet useLine is 0 after the call and the output is CSV or
    // JSON.
    bool wantedLine = filter.useLine != 0;
    r = record.Table()->Report(&filter, format, printText, nullptr);
    if (r != 0) {
        std::fprintf(stderr, "vorlane report: the record cannot be read (code %d)\n", r);
        return 1;
    }
    if (wantedLine && record.HasLine() && !filter.useLine && format != RecordSummaryText)
        std::fprintf(stderr, "vorlane report: records of this station only (no line server "
                             "reached)\n");
    std::fflush(stdout);
    return 0;
}

} // namespace

int RecordCommandLine(int& argc, char** argv) {
    // --record may stand anywhere; it is taken out before the other options
    // are parsed.
    int out = 1;
    // argv is compacted in place: every --record and its value are removed, and the last one given
    // sets VORLANE_RECORD.
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        if (std::strcmp(a, "--record") == 0) {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "vorlane: --record needs a URL (postgresql://...)\n");
                return 2;
            }
            setenv("VORLANE_RECORD", argv[++i], 1);
        } else if (std::strncmp(a, "--record=", 9) == 0) {
            setenv("VORLANE_RECORD", a + 9, 1);
        } else {
            argv[out++] = argv[i];
        }
    }
    argc = out;
    // out is never greater than the original argc, and argv[argc] was already null, so this slot
    // lies inside the array.
    argv[argc] = nullptr;
    // The command is the first word that is neither an option nor the value
    // of --cards-dir.
    bool json = false;
    // For example, in "vorlane --json report --since today", --json is noted and "report" is the
    // first plain word, so runReport gets "--since today" with json set.
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--cards-dir") {
            ++i;
        } else if (a == "--json") {
            json = true;
        } else if (a.size() > 1 && a[0] == '-') {
            continue;
        } else if (a == "report") {
            return runReport(std::vector<std::string>(argv + i + 1, argv + argc), json);
        } else {
            // Any other first plain word is a different command, which is left to the caller.
            return -1;
        }
    }
    return -1;
}

} // namespace vorlane::cli
