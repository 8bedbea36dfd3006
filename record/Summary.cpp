/*
 * Turns record rows into a plain-text summary, CSV or JSON, classifying each row with Classify.
 * The summary counts outcomes overall and grouped by local day, station, image and reader slot,
 * prints each group as an aligned table, then lists the failure reasons that cost the most cards.
 * CSV and JSON write every kColumns column in order and append the outcome name.
 */
#include "Summary.h"

#include "JsonText.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <map>

namespace vorlane::record {
namespace {

// Every row raises total; an outcome other than Done, Failed or VerifyFailed raises only total.
void add(RecordCounts& c, Outcome o) {
    ++c.total;
    if (o == Outcome::Done) ++c.done;
    if (o == Outcome::Failed) ++c.failed;
    if (o == Outcome::VerifyFailed) ++c.verifyFailed;
}

std::string day(int64_t ms) {
    // Milliseconds are cut to whole seconds and formatted in the local time zone, so a row is
    // grouped under its local calendar day.
    time_t seconds = static_cast<time_t>(ms / 1000);
    struct tm local;
    localtime_r(&seconds, &local);
    char text[16];
    std::strftime(text, sizeof text, "%Y-%m-%d", &local);
    return text;
}

// An image is named by its file and the start of its digest, so that two
// builds with the same file name stay apart.
std::string imageKey(const Row& r) {
    std::string path = r.value[ColImagePath];
    // The name is the text after the last slash, or the whole path when it has none; for example
    // "/img/a.img" gives "a.img", and a path ending in a slash gives an empty name.
    std::string name = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
    if (name.empty()) name = r.value[ColKind] == "restore" ? "(restore)" : "(none)";
    // Only the first 12 characters of the digest are appended.
    if (!r.value[ColImageSha256].empty()) name += " " + r.value[ColImageSha256].substr(0, 12);
    return name;
}

// A reader slot: the port the reader sits in, else the drive letter.
std::string slotKey(const Row& r) {
    std::string slot = r.value[ColReaderPath];
    // Without a reader path the drive letter is used with a colon, for example "E:".
    if (slot.empty()) slot = r.value[ColLetter] + ":";
    return r.value[ColStation] + " " + slot;
}

std::string table(const char* title, const std::map<std::string, RecordCounts>& groups) {
    // The key column is at least 10 and at most 72 characters wide; a longer key is printed in
    // full and pushes its row's numbers to the right.
    size_t width = 10;
    for (const auto& g : groups)
        width = std::max(width, g.first.size());
    width = std::min<size_t>(width, 72);
    std::string out = std::string(title) + "\n";
    char line[512];
    std::snprintf(line, sizeof line, "  %-*s  %6s  %6s  %6s  %13s  %6s\n", static_cast<int>(width),
                  "", "cards", "done", "failed", "verify-failed", "yield");
    out += line;
    for (const auto& g : groups) {
        const RecordCounts& c = g.second;
        // Yield is done over total as a percentage, for example 3 done of 4 cards gives 75.0%.
        double yield = c.total ? 100.0 * c.done / c.total : 0.0;
        std::snprintf(line, sizeof line, "  %-*s  %6u  %6u  %6u  %13u  %5.1f%%\n",
                      static_cast<int>(width), g.first.c_str(), c.total, c.done, c.failed,
                      c.verifyFailed, yield);
        out += line;
    }
    return out + "\n";
}

std::string csvField(const std::string& v) {
    // A field is quoted only when it holds a comma, quote, CR or LF; quotes inside are doubled, so
    // a"b becomes "a""b".
    if (v.find_first_of(",\"\r\n") == std::string::npos) return v;
    std::string out = "\"";
    for (char ch : v)
        out += ch == '"' ? std::string("\"\"") : std::string(1, ch);
    return out + "\"";
}

std::string jsonString(const std::string& v) {
    return "\"" + vorlane::JsonEscape(v) + "\"";
}

const char* outcomeName(Outcome o) {
    // Any outcome other than Done or Failed is named verify-failed.
    return o == Outcome::Done ? "done" : o == Outcome::Failed ? "failed" : "verify-failed";
}

} // namespace

RecordCounts CountRows(const std::vector<Row>& rows) {
    RecordCounts c{};
    for (const Row& r : rows)
        add(c, Classify(r));
    return c;
}

std::string SummaryText(const std::vector<Row>& rows, const std::string& source) {
    RecordCounts all = CountRows(rows);
    char head[256];
    std::snprintf(head, sizeof head, "%u cards: %u done, %u failed, %u verify-failed (%s)\n\n",
                  all.total, all.done, all.failed, all.verifyFailed, source.c_str());
    std::string out = head;
    // With no rows only the headline is returned, without group tables.
    if (rows.empty()) return out;
    std::map<std::string, RecordCounts> byDay, byStation, byImage, bySlot;
    std::map<std::string, unsigned> reasons;
    for (const Row& r : rows) {
        Outcome o = Classify(r);
        add(byDay[day(r.Int(ColEndedMs))], o);
        add(byStation[r.value[ColStation]], o);
        add(byImage[imageKey(r)], o);
        add(bySlot[slotKey(r)], o);
        // Reasons are counted only for rows that are not Done; rows with an empty reason share one
        // entry.
        if (o != Outcome::Done)
            ++reasons[r.value[ColReason].empty() ? "(no reason given)" : r.value[ColReason]];
    }
    out += table("By day", byDay);
    out += table("By station", byStation);
    out += table("By image", byImage);
    out += table("By reader slot", bySlot);
    if (!reasons.empty()) {
        std::vector<std::pair<unsigned, std::string>> sorted;
        for (const auto& r : reasons)
            sorted.emplace_back(r.second, r.first);
        // Sorted by count, highest first; the stable sort keeps the map's alphabetical order among
        // equal counts.
        std::stable_sort(sorted.begin(), sorted.end(),
                         [](const auto& a, const auto& b) { return a.first > b.first; });
        out += "Reasons that cost the most cards\n";
        // At most the ten costliest reasons are listed.
        for (size_t i = 0; i < sorted.size() && i < 10; ++i) {
            char line[64];
            std::snprintf(line, sizeof line, "  %6u  ", sorted[i].first);
            out += line + sorted[i].second + "\n";
        }
    }
    return out;
}

std::string CsvText(const std::vector<Row>& rows) {
    std::string out;
    for (int c = 0; c < ColumnCount; ++c)
        out += std::string(c ? "," : "") + kColumns[c].name;
    out += ",outcome\n";
    for (const Row& r : rows) {
        for (int c = 0; c < ColumnCount; ++c)
            out += (c ? "," : "") + csvField(r.value[c]);
        out += std::string(",") + outcomeName(Classify(r)) + "\n";
    }
    return out;
}

std::string JsonText(const std::vector<Row>& rows) {
    std::string out = "[";
    for (size_t i = 0; i < rows.size(); ++i) {
        const Row& r = rows[i];
        out += i ? ",\n{" : "\n{";
        for (int c = 0; c < ColumnCount; ++c) {
            out += (c ? "," : "") + jsonString(kColumns[c].name) + ":";
            // Null columns become JSON null and integer columns unquoted numbers read through Int;
            // every other column is an escaped string.
            if (r.null[c])
                out += "null";
            else if (kColumns[c].integer)
                out += std::to_string(r.Int(static_cast<Column>(c)));
            else
                out += jsonString(r.value[c]);
        }
        out += std::string(",\"outcome\":") + jsonString(outcomeName(Classify(r))) + "}";
    }
    // No rows give "[]"; otherwise each object stands on its own line.
    return out + (rows.empty() ? "]\n" : "\n]\n");
}

} // namespace vorlane::record
