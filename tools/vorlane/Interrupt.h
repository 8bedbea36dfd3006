// Interrupting `vorlane` (SIGINT, SIGTERM): the first signal ends the run
// cleanly, the second at once. And the loop file that `--loop N` sets for
// one command only.
#pragma once

#include <functional>
#include <string>

namespace vorlane::cli {

// Blocks SIGINT and SIGTERM in the calling thread and in every thread it
// starts later; call it before the first thread of a burn or restore starts.
void BlockInterrupts();

// Starts the thread that waits for the blocked signals. On the first one it
// says so on standard error and calls `first` (stop starting cards); on the
// second it calls `atOnce` and ends the process with 128 + the signal.
void WatchInterrupts(std::function<void()> first, std::function<void()> atOnce);

// 0, or the first signal received (SIGINT, SIGTERM).
int InterruptSignal();

// Zeroes the magic block (sector 14) of the cards `letters`, so that a card
// stopped midway never looks written.
void ClearMagicBlocks(const std::string& letters);

// "loop.txt" of the work directory for the run of one command: Set writes
// the cycle count and keeps what was there; Restore puts back the user's
// own file (or removes the one written). Safe to call more than once.
class LoopFile {
  public:
    ~LoopFile() { Restore(); }
    bool Set(int cycles);
    void Restore();

  private:
    std::string m_path;
    bool m_set = false;
    bool m_existed = false;
    std::string m_old;
};

} // namespace vorlane::cli
