/*
 * Parses the vorlane command line in two getopt_long passes driven by tables: the global option
 * specs, and a command table whose entries carry their own option specs. ParseArguments first runs
 * parsePass over the global options only, stopping at the first operand, which names the command;
 * "help COMMAND" is answered there. A second pass runs over the words from the command on, with
 * global and command options together, and gathers the operands. Each option's apply lambda writes
 * into Options and returns an error text that becomes a usage error. Card operands are then kept
 * as letters or made absolute and length-checked, and the result tells the caller to run, exit or
 * report misuse.
 */
#include "Arguments.h"

#include <getopt.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifndef VORLANE_VERSION
// Printed by --version when the build defines no VORLANE_VERSION.
#define VORLANE_VERSION "unknown"
#endif

namespace vorlane::cli {
namespace {

// An option: its spellings, its help line and how its value lands in Options.
// `apply` returns an error text, or an empty string when the value is taken.
struct OptionSpec {
    const char* name;
    char shortName;    // 0: long form only
    const char* value; // metavariable, nullptr for a switch
    const char* help;
    std::string (*apply)(Options& o, const char* value);
};

// takesCards says whether operands are accepted; operands given to a command without it are a
// usage error.
struct CommandSpec {
    const char* name;
    const char* operands; // usage text after the options
    const char* summary;  // one line for the command list
    const char* description;
    std::vector<OptionSpec> options;
    bool takesCards;
};

// Accepts only a whole decimal number within [min, max]: "12" gives 12, while "", "12x",
// out-of-range values and values beyond long (errno set) fail. On failure *out is left untouched.
bool parseNumber(const char* text, long min, long max, long* out) {
    if (!text || !*text) return false;
    char* end = nullptr;
    errno = 0;
    long v = std::strtol(text, &end, 10);
    if (errno || *end || v < min || v > max) return false;
    *out = v;
    return true;
}

// Error text naming the path's length, the limit and the path itself.
std::string tooLong(const char* what, const std::string& path) {
    return std::string(what) + " path is " + std::to_string(path.size()) + " bytes long; at most " +
           std::to_string(kMaxPathBytes) + " fit: " + path;
}

// Offered in both passes. help and version have no apply; parsePass recognises them by name before
// apply would be reached.
const std::vector<OptionSpec> kGlobalOptions = {
    {"cards-dir", 'd', "DIR", "offer only the virtual cards DIR/<letter>.card (no real disk)",
     [](Options& o, const char* v) -> std::string {
         // The limit counts the absolute form; the 7 bytes are "/", one letter and ".card", so a
         // 252-byte directory (259 in all) passes and a 253-byte one fails.
         o.cardsDir = AbsolutePath(v);
         // The letter and ".card" are appended to it.
         if (o.cardsDir.size() + 7 > kMaxPathBytes)
             return tooLong("the cards directory", o.cardsDir);
         return "";
     }},
    {"json", 0, nullptr, "print one JSON object per line (see vorlane(1), EVENTS)",
     [](Options& o, const char*) -> std::string {
         o.json = true;
         return "";
     }},
    {"yes", 'y', nullptr, "write block devices without asking",
     [](Options& o, const char*) -> std::string {
         o.yes = true;
         return "";
     }},
    {"help", 'h', nullptr, "show this help and exit", nullptr},
    {"version", 'V', nullptr, "show the version and exit", nullptr},
};

// Shared by burn and restore; Options.loop stays -1 unless given, and 100000 fits an int.
const OptionSpec kLoop = {"loop", 'l', "N", "loop test: N cycles, alternating product and startup",
                          [](Options& o, const char* v) -> std::string {
                              long n = 0;
                              if (!parseNumber(v, 1, 100000, &n))
                                  return "--loop needs a number of cycles (1 to 100000)";
                              o.loop = static_cast<int>(n);
                              return "";
                          }};
// Unlike --loop, zero is allowed here; the upper bound is one hour.
const OptionSpec kLoopPause = {"loop-pause", 0, "MS", "pause between loop cycles in milliseconds",
                               [](Options& o, const char* v) -> std::string {
                                   long n = 0;
                                   if (!parseNumber(v, 0, 3600000, &n))
                                       return "--loop-pause needs milliseconds (0 to 3600000)";
                                   o.loopPause = n;
                                   return "";
                               }};

// Built on first call as a function-local static, so the CommandSpec and OptionSpec addresses that
// findCommand and parsePass hand out stay valid afterwards.
const std::vector<CommandSpec>& commands() {
    static const std::vector<CommandSpec> table = {
        {"list",
         "",
         "list the cards: letter, device or file, model, capacity",
         "Lists the cards that can be written: their letter, device or card file,\n"
         "model and capacity.\n",
         {},
         false},
        {"burn",
         "--image FILE [CARD ...]",
         "write a firmware image onto cards",
         "Writes the image FILE onto every CARD at once, as product cards (the\n"
         "default) or startup cards. Without CARD every listed card is written.\n",
         {{"image", 'i', "FILE", "the firmware image to write",
           [](Options& o, const char* v) -> std::string {
               // No suffix is added to the image path, so the whole limit is available.
               o.image = AbsolutePath(v);
               if (o.image.size() > kMaxPathBytes) return tooLong("the image", o.image);
               return "";
           }},
          {"kind", 'k', "KIND", "product (default) or startup",
           [](Options& o, const char* v) -> std::string {
               // Only these exact lowercase words pass; the text is stored as given.
               if (std::strcmp(v, "product") != 0 && std::strcmp(v, "startup") != 0)
                   return "--kind is product or startup";
               o.kind = v;
               return "";
           }},
          kLoop,
          kLoopPause},
         true},
        {"restore",
         "[CARD ...]",
         "make cards plain exFAT storage cards again",
         "Turns every CARD back into a plain storage card with one exFAT partition.\n"
         "Without CARD every listed card is restored.\n",
         {kLoop, kLoopPause},
         true},
        {"report",
         "[--since DAY] [--until DAY] [--station NAME] [--card SERIAL] [--csv|--json]",
         "the production record: counts, yield and reasons per day, station, image, slot",
         "Reads the record of every card written (vorlane report --help for its options).\n"
         "--record URL, before any command, sends the card records to the line's\n"
         "PostgreSQL server (postgresql://...).\n",
         {},
         false},
        {"settings",
         "",
         "change the settings the window's settings dialog changes",
         "Writes option.cfg in the work directory as the settings dialog does.\n",
         {{"tool-source", 0, "NAME", "write cards with the plug-in NAME from the module directory",
           [](Options& o, const char* v) -> std::string {
               // The flag and name are set together; --no-tool-source clears only the flag, and
               // whichever of the two comes last on the line wins.
               o.settings.toolSource = 1;
               o.settings.toolSourceName = v;
               return "";
           }},
          {"no-tool-source", 0, nullptr, "write cards with the image's own plug-in",
           [](Options& o, const char*) -> std::string {
               o.settings.toolSource = 0;
               return "";
           }},
          {"first-part-size", 0, "MIB", "size of a startup card's first partition in MiB",
           [](Options& o, const char* v) -> std::string {
               // The size is kept as text; nothing here checks that it is a number.
               o.settings.firstPartSize = 1;
               o.settings.firstPartSizeText = v;
               return "";
           }},
          {"no-first-part-size", 0, nullptr, "keep the image's first partition size",
           [](Options& o, const char*) -> std::string {
               o.settings.firstPartSize = 0;
               return "";
           }}},
         false},
    };
    return table;
}

// Linear search by exact name; nullptr for an unknown command.
const CommandSpec* findCommand(const std::string& name) {
    for (const CommandSpec& c : commands())
        if (name == c.name) return &c;
    return nullptr;
}

void printOptions(FILE* out, const std::vector<OptionSpec>& options) {
    for (const OptionSpec& s : options) {
        // "-i, " and the four spaces have the same width, so every "--name" lines up in the padded
        // 26-column left part.
        std::string left = s.shortName ? std::string("-") + s.shortName + ", " : "    ";
        left += std::string("--") + s.name;
        if (s.value) left += std::string("=") + s.value;
        std::fprintf(out, "  %-26s %s\n", left.c_str(), s.help);
    }
}

void printMainHelp(FILE* out) {
    std::fputs("usage: vorlane [OPTIONS] COMMAND [COMMAND OPTIONS] [CARD ...]\n"
               "       vorlane help COMMAND\n"
               "\n"
               "Writes firmware images onto SD cards, many at once.\n"
               "\ncommands:\n",
               out);
    for (const CommandSpec& c : commands())
        std::fprintf(out, "  %-10s %s\n", c.name, c.summary);
    std::fputs("\noptions (before or after the command):\n", out);
    printOptions(out, kGlobalOptions);
    std::fputs("\nCARD is a drive letter (E or E:), a device path or a virtual card file.\n"
               "Block devices are written only after confirmation or with --yes.\n"
               "See vorlane(1) for the details.\n",
               out);
}

// For burn this prints "usage: vorlane [OPTIONS] burn [COMMAND OPTIONS] --image FILE [CARD ...]";
// for list, with no options and empty operands, just "usage: vorlane [OPTIONS] list".
void printCommandHelp(FILE* out, const CommandSpec& c) {
    std::fprintf(out, "usage: vorlane [OPTIONS] %s%s%s%s\n\n%s", c.name,
                 c.options.empty() ? "" : " [COMMAND OPTIONS]", *c.operands ? " " : "", c.operands,
                 c.description);
    if (!c.options.empty()) {
        std::fputs("\ncommand options:\n", out);
        printOptions(out, c.options);
    }
    std::fputs("\noptions:\n", out);
    printOptions(out, kGlobalOptions);
}

// A card operand: letters stay as they are, paths become absolute.
bool isLetter(const std::string& a) {
    // Any one-character operand, or two characters with a colon second, counts as a letter, so "E"
    // and "E:" are kept verbatim instead of becoming paths.
    return a.size() == 1 || (a.size() == 2 && a[1] == ':');
}

// One getopt_long pass over `args` (args[0] is skipped). `stopAtOperand`
// ends at the first operand (the command); otherwise operands are gathered
// in `operands`. Returns 0, or the exit status to leave with.
int parsePass(std::vector<char*>& args, const std::vector<const OptionSpec*>& specs,
              bool stopAtOperand, const std::string& command, Options& o,
              std::vector<std::string>& operands, bool& help, size_t& rest) {
    std::vector<struct option> longs;
    // "+" makes getopt stop at the first operand instead of permuting it past later options; the
    // leading ":" makes a missing value return ':' instead of '?', and with opterr cleared getopt
    // prints nothing itself.
    std::string shorts = stopAtOperand ? "+:" : ":";
    for (size_t i = 0; i < specs.size(); ++i) {
        // Long-only options get 256 + their index, above any char, so they cannot clash with short
        // letters.
        int val = specs[i]->shortName ? specs[i]->shortName : 256 + static_cast<int>(i);
        longs.push_back(
            {specs[i]->name, specs[i]->value ? required_argument : no_argument, nullptr, val});
        if (specs[i]->shortName) {
            shorts += specs[i]->shortName;
            if (specs[i]->value) shorts += ':';
        }
    }
    // getopt_long needs an all-zero entry to end the table.
    longs.push_back({nullptr, 0, nullptr, 0});
    // getopt expects argv[argc] to be null; argc below excludes it, and the null is popped again
    // before the normal return.
    args.push_back(nullptr);
    const int argc = static_cast<int>(args.size()) - 1;
    opterr = 0;
    // getopt keeps scanning state from the previous call, and the second pass hands it a different
    // array.
    optind = 0; // a full restart of getopt for every pass
    int c;
    while ((c = getopt_long(argc, args.data(), shorts.c_str(), longs.data(), nullptr)) != -1) {
        // The word getopt last stepped past, or empty when optind is outside the arguments.
        std::string spelled = optind > 0 && optind <= argc ? args[optind - 1] : "";
        // For example "--imge=x" is reported as "--imge", while an unknown "-q" is rebuilt from
        // optopt as "-q".
        if (c == '?' || c == ':') {
            // A long option as spelled (getopt reports a missing value of a
            // long option by its short letter), a short one by its letter.
            std::string name = spelled.compare(0, 2, "--") == 0 || !optopt || optopt >= 256
                                   ? spelled.substr(0, spelled.find('='))
                                   : std::string("-") + static_cast<char>(optopt);
            if (c == ':') return UsageError(command, "option " + name + " needs a value");
            return UsageError(command, "unknown option " + name +
                                           (command.empty() ? "" : " for " + command));
        }
        // Recomputes each spec's val the same way as the table above to map getopt's return back
        // to its spec.
        const OptionSpec* spec = nullptr;
        for (size_t i = 0; i < specs.size(); ++i)
            if (c == (specs[i]->shortName ? specs[i]->shortName : 256 + static_cast<int>(i)))
                spec = specs[i];
        if (!spec) return UsageError(command, "unknown option " + spelled);
        // Only noted, so that help is printed once the command is known: the main help after the
        // first pass, the command's help after the second.
        if (std::strcmp(spec->name, "help") == 0) {
            help = true;
            continue;
        }
        // Printed at once; -1 tells ParseArguments to return Exit.
        if (std::strcmp(spec->name, "version") == 0) {
            std::printf("vorlane %s\n", VORLANE_VERSION);
            return -1;
        }
        // optarg is null for switches, whose lambdas ignore their value.
        std::string error = spec->apply(o, optarg);
        if (!error.empty()) return UsageError(command, error);
    }
    // After the first pass this indexes the command word.
    rest = static_cast<size_t>(optind);
    // Without "+" getopt moves the operands behind the options, so every word from optind on is an
    // operand.
    if (!stopAtOperand)
        for (int i = optind; i < argc; ++i)
            operands.push_back(args[i]);
    args.pop_back();
    return 0;
}

} // namespace

// With current directory /work, "./img.bin" gives "/work/img.bin", "." gives "/work", and at "/"
// "a" gives "/a"; ".." parts are kept as they are. An empty or absolute path, or a failing getcwd,
// returns the input unchanged.
std::string AbsolutePath(const std::string& path) {
    if (path.empty() || path[0] == '/') return path;
    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof cwd)) return path;
    std::string dir(cwd);
    std::string rel = path;
    while (rel.compare(0, 2, "./") == 0)
        rel.erase(0, 2);
    if (rel == ".") return dir;
    return (dir == "/" ? "" : dir) + "/" + rel;
}

int UsageError(const std::string& command, const std::string& problem) {
    // The command is named in the message and in the help hint when one is known.
    std::string who = command.empty() ? "vorlane" : "vorlane " + command;
    std::fprintf(stderr, "%s: %s\nTry '%s --help' for more information.\n", who.c_str(),
                 problem.c_str(), who.c_str());
    return 2;
}

ParseResult ParseArguments(int argc, char** argv, Options& o) {
    std::vector<const OptionSpec*> globals;
    for (const OptionSpec& s : kGlobalOptions)
        globals.push_back(&s);

    // Global options up to the command.
    std::vector<char*> args(argv, argv + argc);
    std::vector<std::string> operands;
    bool help = false;
    size_t rest = 0;
    int r = parsePass(args, globals, true, "", o, operands, help, rest);
    if (r) return r < 0 ? ParseResult::Exit : ParseResult::Usage;
    // Nothing follows the global options: "vorlane --help" prints the main help, anything else
    // lacks a command.
    if (rest >= args.size()) {
        if (help) {
            printMainHelp(stdout);
            return ParseResult::Exit;
        }
        UsageError("", "no command given");
        return ParseResult::Usage;
    }
    o.command = args[rest];
    // "help" alone prints the main help, "help burn" prints burn's help, and "help burn x" or an
    // unknown name is a usage error.
    if (o.command == "help") {
        if (rest + 1 >= args.size()) {
            printMainHelp(stdout);
            return ParseResult::Exit;
        }
        const CommandSpec* c = findCommand(args[rest + 1]);
        if (!c || rest + 2 < args.size()) {
            UsageError("help", c ? "help takes one command"
                                 : "unknown command " + std::string(args[rest + 1]));
            return ParseResult::Usage;
        }
        printCommandHelp(stdout, *c);
        return ParseResult::Exit;
    }
    const CommandSpec* command = findCommand(o.command);
    if (!command) {
        UsageError("", "unknown command " + o.command);
        return ParseResult::Usage;
    }

    // The command's own options, the global ones and the operands, in any order.
    std::vector<const OptionSpec*> specs = globals;
    // Command options follow the globals, so the globals keep their values and a long-only command
    // option gets 256 + its position in the combined list.
    for (const OptionSpec& s : command->options)
        specs.push_back(&s);
    // The command word becomes sub[0], which getopt skips like a program name.
    std::vector<char*> sub(args.begin() + static_cast<long>(rest), args.end());
    r = parsePass(sub, specs, false, o.command, o, operands, help, rest);
    if (r) return r < 0 ? ParseResult::Exit : ParseResult::Usage;
    // help carries over from the first pass, so "vorlane --help burn" and "vorlane burn --help"
    // both print burn's help.
    if (help) {
        printCommandHelp(stdout, *command);
        return ParseResult::Exit;
    }
    // Checked only after the second pass, because operands may sit anywhere among the options.
    if (!command->takesCards && !operands.empty()) {
        UsageError(o.command, "unexpected argument " + operands[0]);
        return ParseResult::Usage;
    }
    for (const std::string& a : operands) {
        if (isLetter(a)) {
            o.cards.push_back(a);
            continue;
        }
        // Only paths are length-checked against the limit; letters are not.
        std::string path = AbsolutePath(a);
        if (path.size() > kMaxPathBytes) {
            UsageError(o.command, tooLong("the card", path));
            return ParseResult::Usage;
        }
        o.cards.push_back(path);
    }
    // Checked last, so --image may come before or after the cards.
    if (o.command == "burn" && o.image.empty()) {
        UsageError(o.command, "burn needs --image FILE");
        return ParseResult::Usage;
    }
    return ParseResult::Run;
}

} // namespace vorlane::cli
