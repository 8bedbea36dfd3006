/*
 * Reports the progress of the cards of a run in one of three output modes. The engine calls
 * DriveListChanged, CardEvent, AddMessage, StatusLine and RunEnded, and each of them changes the
 * per-letter Card map under m_lock. In Terminal mode a ticker thread redraws the block of live
 * lines every kRedrawMs while holding the same lock. m_drawnLines records how many lines sit on
 * screen, so that Redraw and ClearLive can move the cursor back over the block. Plain and Json
 * modes print as events arrive and never start the ticker.
 */
#include "CliObserver.h"

#include "VorlanePlatform.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>

namespace vorlane::cli {

// "code " is tried before "error ", and within each word the last occurrence is used. For "failed
// (code 146)", at points at '1' and atoi returns 146. The word must be followed directly by a
// digit, or -1 is returned.
int CodeInText(const std::string& text) {
    for (const char* word : {"code ", "error "}) {
        size_t at = text.rfind(word);
        if (at == std::string::npos) continue;
        at += std::strlen(word);
        if (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])))
            return std::atoi(text.c_str() + at);
    }
    return -1;
}

std::string FormatRate(double bytesPerSecond) {
    char text[32];
    // Converts with 1 MiB = 1048576 bytes, so 3145728 B/s prints as "3.0 MiB/s".
    std::snprintf(text, sizeof text, "%.1f MiB/s", bytesPerSecond / (1024.0 * 1024.0));
    return text;
}

std::string FormatDuration(double seconds) {
    if (seconds < 0) seconds = 0;
    // Rounds to whole seconds, so 3725.4 s becomes 3725, which prints as "1:02:05"; 65 s prints as
    // "1:05".
    unsigned long s = static_cast<unsigned long>(seconds + 0.5);
    char text[32];
    if (s >= 3600)
        std::snprintf(text, sizeof text, "%lu:%02lu:%02lu", s / 3600, s / 60 % 60, s % 60);
    else
        std::snprintf(text, sizeof text, "%lu:%02lu", s / 60, s % 60);
    return text;
}

namespace {

size_t terminalWidth() {
    struct winsize ws;
    // Falls back to 80 columns when stdout is not a terminal or reports fewer than 20.
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col >= 20) return ws.ws_col;
    return 80;
}

// Redraws per second of the live lines.
constexpr int kRedrawMs = 250;

} // namespace

CliObserver::CliObserver(OutputMode mode, uint64_t bytesPerCard)
    : m_mode(mode), m_bytesPerCard(bytesPerCard) {
    // Only Terminal mode has live lines, so only that mode starts the redraw thread.
    if (m_mode == OutputMode::Terminal) m_ticker = std::thread([this] { Ticker(); });
}

CliObserver::~CliObserver() {
    {
        // m_stop is set under the lock, so the ticker cannot check it and then wait through the
        // whole notification.
        std::lock_guard<std::mutex> guard(m_lock);
        m_stop = true;
    }
    m_wake.notify_all();
    if (m_ticker.joinable()) m_ticker.join();
}

void CliObserver::Ticker() {
    std::unique_lock<std::mutex> lock(m_lock);
    while (!m_stop) {
        // wait_for releases m_lock while waiting, so events can be handled between redraws. Redraw
        // then runs with the lock held again.
        m_wake.wait_for(lock, std::chrono::milliseconds(kRedrawMs));
        if (!m_stop && m_drawnLines) Redraw();
    }
}

uint64_t CliObserver::Bytes(char letter, const Card& card) const {
    uint64_t now = VpCardBytesWritten(letter);
    // Measured against the counter's value when the card started. A counter below that baseline
    // yields 0 rather than wrapping.
    return now > card.bytesAtStart ? now - card.bytesAtStart : 0;
}

uint64_t CliObserver::Total(char letter, const Card& card) const {
    uint64_t bytes = Bytes(letter, card);
    // Once a card is done its total is what it actually wrote. Before that, the image size serves
    // as a floor.
    if (card.result == "done") return bytes;
    // A card gets about the image's bytes (items, copy); the library's
    // percentage moves in steps per item, so it does not scale the bytes.
    return std::max(bytes, m_bytesPerCard);
}

double CliObserver::Rate(char letter, const Card& card) const {
    if (!card.startTick) return 0.0;
    // Tick values are unsigned 32-bit, so end - startTick stays correct across a wrap of the
    // counter.
    uint32_t end = card.endTick ? card.endTick : GetTickCount();
    double seconds = (end - card.startTick) / 1000.0;
    // Below half a second of elapsed time the rate reads 0, which avoids huge early figures and
    // suppresses the ETA.
    return seconds > 0.5 ? Bytes(letter, card) / seconds : 0.0;
}

// Rebuilds the map from the checked records only. Letters already known keep their counters and
// results, while unchecked letters are dropped.
void CliObserver::DriveListChanged(const std::vector<engine::DriveRecord>& records) {
    std::lock_guard<std::mutex> guard(m_lock);
    std::map<char, Card> cards;
    for (const engine::DriveRecord& r : records) {
        if (!r.checked) continue;
        auto it = m_cards.find(r.letter);
        Card card = it == m_cards.end() ? Card{} : it->second;
        card.device = r.device;
        cards[r.letter] = card;
    }
    m_cards.swap(cards);
}

std::string CliObserver::Line(char letter, const Card& card, size_t width) const {
    const int barWidth = 20;
    uint64_t total = Total(letter, card);
    // The share of the bytes written; 100 only when the card is done.
    int percent = card.result == "done" ? 100
                  : total
                      ? static_cast<int>(std::min<uint64_t>(99, Bytes(letter, card) * 100 / total))
                      : 0;
    int filled = percent * barWidth / 100;
    std::string bar(static_cast<size_t>(filled), '#');
    bar.append(static_cast<size_t>(barWidth - filled), '-');
    uint64_t bytes = Bytes(letter, card);
    double rate = Rate(letter, card);
    std::string eta;
    if (card.result.empty() && rate > 0) {
        // The ETA is the remaining bytes divided by the current rate, and it is shown only while
        // the card has no result.
        eta = " ETA " + FormatDuration(total > bytes ? (total - bytes) / rate : 0.0);
    }
    std::string state = card.result.empty() ? card.item : card.result;
    // Long device paths keep their last 19 characters behind "...", which keeps the column at 22
    // characters.
    std::string device =
        card.device.size() > 22 ? "..." + card.device.substr(card.device.size() - 19) : card.device;
    char line[1024];
    std::snprintf(line, sizeof line, "%c: %-22s [%s] %3d%% %6.0f MiB %11s%s  %s", letter,
                  device.c_str(), bar.c_str(), percent, bytes / (1024.0 * 1024.0),
                  FormatRate(rate).c_str(), eta.c_str(), state.c_str());
    std::string text(line);
    // Assumes the width is at least 20, which terminalWidth() guarantees.
    if (text.size() > width - 1) text.resize(width - 1); // never wrap: the redraw counts lines
    return text;
}

void CliObserver::ClearLive() {
    if (!m_drawnLines) return;
    // Moves up to the first live line, blanks each line while moving down, then moves back up so
    // that the next output starts where the block began.
    std::printf("\x1b[%dA", m_drawnLines);
    for (int i = 0; i < m_drawnLines; ++i)
        std::printf("\r\x1b[2K\n");
    std::printf("\x1b[%dA", m_drawnLines);
    m_drawnLines = 0;
}

// Callers must hold m_lock. The cursor goes up over the lines drawn last time and each card's line
// is rewritten in place.
void CliObserver::Redraw() {
    if (m_mode != OutputMode::Terminal) return;
    size_t width = terminalWidth();
    if (m_drawnLines) std::printf("\x1b[%dA", m_drawnLines);
    m_drawnLines = 0;
    for (const auto& [letter, card] : m_cards) {
        std::printf("\r\x1b[2K%s\n", Line(letter, card, width).c_str());
        ++m_drawnLines;
    }
    std::fflush(stdout);
}

void CliObserver::CardEvent(char letter, const char* text, int code) {
    std::lock_guard<std::mutex> guard(m_lock);
    Card& card = m_cards[letter];
    // The first event for a letter starts its clock and takes the byte-counter baseline that
    // Bytes() subtracts.
    if (!card.startTick) {
        card.startTick = GetTickCount();
        card.bytesAtStart = VpCardBytesWritten(letter);
    }
    std::string t = text ? text : "";
    const bool json = m_mode == OutputMode::Json;
    switch (code) {
    case CardMessageProgress: {
        int p = std::atoi(t.c_str());
        // The library's value is clamped to the range 0 to 100.
        card.percent = p < 0 ? 0 : (p > 100 ? 100 : p);
        if (json) {
            std::printf("{\"type\":\"progress\",\"card\":\"%c\",\"percent\":%d,\"bytes\":%llu,"
                        "\"total\":%llu,\"rate\":%.0f}\n",
                        letter, card.percent, static_cast<unsigned long long>(Bytes(letter, card)),
                        static_cast<unsigned long long>(Total(letter, card)), Rate(letter, card));
        } else if (m_mode == OutputMode::Plain) {
            // lastPlainPercent starts at -1, and -1 / 10 truncates to 0. A card at 0 to 9 percent
            // therefore prints nothing, and the first plain line appears at 10 percent and then
            // once per new tens digit.
            if (card.percent / 10 != card.lastPlainPercent / 10) {
                card.lastPlainPercent = card.percent;
                std::printf("%c: %d%% %.0f MiB %s\n", letter, card.percent,
                            Bytes(letter, card) / (1024.0 * 1024.0),
                            FormatRate(Rate(letter, card)).c_str());
            }
        }
        break;
    }
    case CardMessageDone:
        card.percent = 100;
        card.result = "done";
        card.endTick = GetTickCount();
        if (json)
            std::printf("{\"type\":\"done\",\"card\":\"%c\",\"bytes\":%llu,\"seconds\":%.1f}\n",
                        letter, static_cast<unsigned long long>(Bytes(letter, card)),
                        (card.endTick - card.startTick) / 1000.0);
        else if (m_mode == OutputMode::Plain)
            std::printf("%c: done\n", letter);
        break;
    case CardMessageFailed: {
        // The "failed" prefix is what AddMessage tests to keep a failed card's texts visible.
        card.result = "failed: " + t;
        card.endTick = GetTickCount();
        int failCode = CodeInText(t);
        if (json)
            std::printf("{\"type\":\"failed\",\"card\":\"%c\",\"code\":%s,\"reason\":\"%s\"}\n",
                        letter, failCode >= 0 ? std::to_string(failCode).c_str() : "null",
                        JsonEscape(t).c_str());
        break;
    }
    // These two message codes are ignored in every mode.
    case CardMessageText30:
    case CardMessageText50:
        break;
    default:
        // Any other code is taken as the name of the current item, which the live line shows as
        // the card's state.
        card.item = t;
        if (json)
            std::printf("{\"type\":\"message\",\"card\":\"%c\",\"text\":\"%s\"}\n", letter,
                        JsonEscape(t).c_str());
        break;
    }
    if (json) std::fflush(stdout);
    // Results show at once; progress waits for the next tick.
    if (code == CardMessageDone || code == CardMessageFailed || m_drawnLines == 0) Redraw();
}

void CliObserver::AddMessage(const std::string& line) {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_mode == OutputMode::Json) {
        // Card texts arrive as "message" events; other lines (scan results,
        // preparation notes) are passed on as they are.
        return;
    }
    // In Terminal mode a "X:..." line belongs to card X. It is dropped unless that card has
    // failed, because the live line already shows it.
    if (m_mode == OutputMode::Terminal && line.size() > 2 && line[1] == ':') {
        // A card's own texts show in its live line; only failures stay above it.
        auto it = m_cards.find(line[0]);
        if (it != m_cards.end() && it->second.result.compare(0, 6, "failed") != 0) return;
    }
    // The live block is cleared, the line is printed where it stood, and the block is redrawn
    // below it.
    if (m_mode == OutputMode::Terminal) ClearLive();
    std::printf("%s\n", line.c_str());
    Redraw();
    std::fflush(stdout);
}

void CliObserver::StatusLine(const std::string& text) {
    if (text.empty()) return;
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_mode == OutputMode::Json) {
        std::printf("{\"type\":\"loop\",\"card\":null,\"status\":\"%s\"}\n",
                    JsonEscape(text).c_str());
    } else {
        std::printf("%s\n", text.c_str());
        // The status line is left above the block: with the count at 0, the next redraw starts
        // below it instead of moving up over it.
        m_drawnLines = 0;
    }
    std::fflush(stdout);
}

void CliObserver::RunEnded(bool) {
    std::lock_guard<std::mutex> guard(m_lock);
    // The final state of every card is drawn before the cards are reset.
    Redraw();
    // A new cycle of a loop test starts with fresh lines.
    for (auto& [letter, card] : m_cards) {
        (void)letter;
        Card fresh;
        fresh.device = card.device;
        card = fresh;
    }
    // The finished block stays on screen, and the next cycle draws a new block below it.
    m_drawnLines = 0;
}

void CliObserver::Finish() {
    std::lock_guard<std::mutex> guard(m_lock);
    // The last block is left as it is, so the summary prints below it. The ticker thread leaves
    // its loop, and the destructor joins it.
    m_drawnLines = 0;
    m_stop = true;
    m_wake.notify_all();
    std::fflush(stdout);
}

} // namespace vorlane::cli
