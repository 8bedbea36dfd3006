// The engine's side of the production record: loads the record component
// (Annalix.so), opens the station's record file, collects what is known of
// each card while it is written (identity, start, bytes written) and writes
// one record when the card ends. Without the component the engine runs on
// and says once in its log that no record is kept.
#pragma once

#include "CardIdentity.h"
#include "RecordTables.h"

#include <chrono>
#include <cstdint>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct VorlaneCardFunTable;

namespace vorlane::engine {

struct DriveRecord;

struct ImageDigest {
    std::string sha256; // empty when the image could not be read
    uint64_t size = 0;
};

class RunRecord {
  public:
    ~RunRecord();
    // The record file "record.db" in the work directory; the line server
    // from $VORLANE_RECORD (the command line's --record) or "record" in
    // "option.cfg". 0, or a code of the component (logged; no record kept).
    int Open();
    void Close();
    bool Active() const { return m_table != nullptr; }
    const AnnalixTable* Table() const { return m_table; }
    std::string Station() const { return m_station; }
    // True when the records also go to a line server.
    bool HasLine() const { return !m_lineUrl.empty(); }

    // An image was chosen: its digest starts in the background, so that it
    // is usually ready when the first card ends.
    void ImageChosen(const std::string& imagePath);
    // A run starts: its image (digest computed once, in the background),
    // card kind and card tool.
    void BeginRun(const std::string& imagePath, int mode, const VorlaneCardFunTable* lib);
    // A card's thread starts / its card has ended with the library's code.
    void CardStarted(char letter);
    void CardEnded(const DriveRecord& drive, int code);

    // Counts of this station's cards since local midnight.
    bool TodayCounts(RecordCounts* counts) const;

  private:
    // The digest of the image (cached while the file is unchanged); with
    // m_lock held.
    std::shared_future<ImageDigest> Digest(const std::string& imagePath);
    struct Card {
        int64_t startedMs = 0;
        std::chrono::steady_clock::time_point started;
        // Read when the card starts: a card pulled out mid-run is still named.
        VpCardIdentityInfo identity{};
        bool identified = false;
    };
    const AnnalixTable* m_table = nullptr;
    std::string m_station;
    std::string m_lineUrl;
    mutable std::mutex m_lock;
    std::string m_imagePath;
    std::string m_kind;
    std::string m_toolVersion;
    std::shared_future<ImageDigest> m_runDigest; // the image of the current run
    std::shared_future<ImageDigest> m_cached;
    std::string m_cachedKey; // path, size and time of the image digested last
    std::vector<std::thread> m_digestThreads;
    std::map<char, Card> m_cards;
};

} // namespace vorlane::engine
