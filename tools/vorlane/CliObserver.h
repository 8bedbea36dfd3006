// How `vorlane` shows a run: one live line per card on a terminal, redrawn
// on a timer; one line per event otherwise; or one JSON object per event
// (docs/json-events.md).
#pragma once

#include "BurnEngine.h"

#include <condition_variable>
#include <cstdio>
#include "JsonText.h"

#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace vorlane::cli {

enum class OutputMode { Terminal, Plain, Json };

using vorlane::JsonEscape;

// The failure code a library text names ("... (code 146)", "error 207"), or -1.
int CodeInText(const std::string& text);

// "12.5 MiB/s"-style rate and "1:05"-style duration for the live lines.
std::string FormatRate(double bytesPerSecond);
std::string FormatDuration(double seconds);

class CliObserver : public engine::BurnObserver {
  public:
    // `bytesPerCard`: the image's size, the estimate of a card's total
    // until the library's percentage gives a better one.
    CliObserver(OutputMode mode, uint64_t bytesPerCard);
    ~CliObserver() override;

    void DriveListChanged(const std::vector<engine::DriveRecord>& records) override;
    void CardEvent(char letter, const char* text, int code) override;
    void AddMessage(const std::string& line) override;
    void StatusLine(const std::string& text) override;
    void RunEnded(bool success) override;

    // Ends the live block (before the summary is printed).
    void Finish();

  private:
    struct Card {
        std::string device;
        int percent = 0;
        std::string item;
        std::string result; // "", "done", "failed: ..."
        uint32_t startTick = 0;
        uint32_t endTick = 0;
        uint64_t bytesAtStart = 0; // VpCardBytesWritten when the card started
        int lastPlainPercent = -1;
    };
    uint64_t Bytes(char letter, const Card& card) const;
    uint64_t Total(char letter, const Card& card) const;
    double Rate(char letter, const Card& card) const;
    void Redraw();
    void ClearLive();
    std::string Line(char letter, const Card& card, size_t width) const;
    void Ticker();

    OutputMode m_mode;
    uint64_t m_bytesPerCard;
    std::mutex m_lock;
    std::map<char, Card> m_cards;
    int m_drawnLines = 0;
    bool m_stop = false;
    std::condition_variable m_wake;
    std::thread m_ticker;
};

} // namespace vorlane::cli
