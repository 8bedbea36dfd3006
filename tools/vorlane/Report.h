// `vorlane report` and the --record option of every command.
#pragma once

namespace vorlane::cli {

// Takes "--record URL" (or "--record=URL") out of the arguments, where it
// names the line's PostgreSQL server for this program's records. When the
// command is "report", runs it and returns its exit status; otherwise -1.
int RecordCommandLine(int& argc, char** argv);

} // namespace vorlane::cli
