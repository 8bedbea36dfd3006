// The command line of `vorlane`: global options, one command, the command's
// own options and operands, parsed with getopt_long.
//
// A new command is one entry in the command table (Arguments.cpp) and a
// branch in main.cpp's dispatch; a new option is one entry in its command's
// option list and a field below.
#pragma once

#include "Settings.h"

#include <string>
#include <vector>

namespace vorlane::cli {

struct Options {
    // Global options (before or after the command).
    std::string cardsDir; // absolute
    bool json = false;
    bool yes = false;
    // The command and its operands.
    std::string command;
    std::vector<std::string> cards; // letters as given, card files made absolute
    // burn
    std::string image; // absolute
    std::string kind = "product";
    // burn, restore
    int loop = -1;
    long loopPause = -1;
    // settings
    SettingsRequest settings;
};

// What the caller does after parsing.
enum class ParseResult {
    Run,  // run o.command
    Exit, // help or version was printed on standard output: exit 0
    Usage // a usage error was printed on standard error: exit 2
};

// Parses argv. Relative paths are made absolute from the current directory,
// so call this before changing directory.
ParseResult ParseArguments(int argc, char** argv, Options& o);

// The longest path the platform's path fields hold (terminating zero excluded).
constexpr size_t kMaxPathBytes = 259;

// Prints "vorlane: <problem>" and a pointer to the help on standard error; returns 2.
int UsageError(const std::string& command, const std::string& problem);

// `path` made absolute from the current directory (not resolved further).
std::string AbsolutePath(const std::string& path);

} // namespace vorlane::cli
