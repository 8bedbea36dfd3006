/*
 * Defines the record's columns once and derives everything else from them: the column list, the
 * CREATE TABLE and index statements for both stores, and the WHERE clause for a filter. It also
 * converts a CardRecord to a Row and classifies a row's outcome. LocalStore and LineServer build
 * all their SQL from kColumns, which the Column enum indexes.
 */
#include "Schema.h"

#include <cstdlib>

namespace vorlane::record {

// Entries are indexed by Column, so this order must match the enum. Integer columns become BIGINT,
// are bound as 64-bit numbers locally and are cast with ::bigint on the server.
const ColumnInfo kColumns[ColumnCount] = {
    {"id", false},           {"started_ms", true},
    {"ended_ms", true},      {"duration_ms", true},
    {"station", false},      {"letter", false},
    {"device", false},       {"reader_serial", false},
    {"reader_path", false},  {"card_cid", false},
    {"card_serial", false},  {"card_manfid", false},
    {"card_oemid", false},   {"card_name", false},
    {"card_date", false},    {"capacity_bytes", true},
    {"kind", false},         {"image_path", false},
    {"image_size", true},    {"image_sha256", false},
    {"tool_version", false}, {"result", false},
    {"code", true},          {"reason", false},
    {"bytes_written", true}, {"verify", false},
};

std::string ColumnList() {
    std::string list;
    for (int c = 0; c < ColumnCount; ++c) {
        if (c) list += ", ";
        list += kColumns[c].name;
    }
    return list;
}

int64_t Row::Int(Column c) const {
    // A null value reads as 0. Otherwise the decimal text is parsed: "1500" gives 1500, and text
    // with no leading digits gives 0.
    return null[c] ? 0 : std::strtoll(value[c].c_str(), nullptr, 10);
}

Row FromCardRecord(const CardRecord& r) {
    Row row;
    auto text = [&](Column c, const char* v) {
        // A null C string becomes SQL NULL. Numbers are never NULL, so an unset number is stored
        // as 0.
        row.null[c] = v == nullptr;
        row.value[c] = v ? v : "";
    };
    auto number = [&](Column c, long long v) { row.value[c] = std::to_string(v); };
    text(ColId, r.id);
    number(ColStartedMs, r.startedMs);
    number(ColEndedMs, r.endedMs);
    number(ColDurationMs, r.durationMs);
    text(ColStation, r.station);
    // A letter of 0 is stored as an empty string, not NULL.
    row.value[ColLetter] = r.letter ? std::string(1, r.letter) : std::string();
    text(ColDevice, r.device);
    text(ColReaderSerial, r.readerSerial);
    text(ColReaderPath, r.readerPath);
    text(ColCardCid, r.cardCid);
    text(ColCardSerial, r.cardSerial);
    text(ColCardManfid, r.cardManfid);
    text(ColCardOemid, r.cardOemid);
    text(ColCardName, r.cardName);
    text(ColCardDate, r.cardDate);
    number(ColCapacityBytes, static_cast<long long>(r.capacityBytes));
    text(ColKind, r.kind);
    text(ColImagePath, r.imagePath);
    number(ColImageSize, static_cast<long long>(r.imageSize));
    text(ColImageSha256, r.imageSha256);
    text(ColToolVersion, r.toolVersion);
    text(ColResult, r.result);
    number(ColCode, r.code);
    text(ColReason, r.reason);
    number(ColBytesWritten, static_cast<long long>(r.bytesWritten));
    text(ColVerify, r.verify);
    return row;
}

// The reason check comes first, so a reason starting "verify:" wins over any verify value.
// Example: a result other than "done" with verify "mismatch" gives VerifyFailed, while verify "ok"
// or NULL gives Failed.
Outcome Classify(const Row& row) {
    if (row.value[ColResult] == "done") return Outcome::Done;
    const std::string& reason = row.value[ColReason];
    const std::string& verify = row.value[ColVerify];
    if (reason.compare(0, 7, "verify:") == 0) return Outcome::VerifyFailed;
    if (!row.null[ColVerify] && !verify.empty() && verify.compare(0, 2, "ok") != 0 &&
        verify.compare(0, 4, "pass") != 0)
        return Outcome::VerifyFailed;
    return Outcome::Failed;
}

namespace {

std::string createTable(bool local) {
    std::string sql = "CREATE TABLE records (";
    for (int c = 0; c < ColumnCount; ++c) {
        if (c) sql += ", ";
        sql += kColumns[c].name;
        sql += kColumns[c].integer ? " BIGINT" : " TEXT";
        // The primary key on id is what INSERT OR IGNORE locally and ON CONFLICT (id) on the
        // server rely on to store each record once.
        if (c == ColId) sql += " PRIMARY KEY";
    }
    if (local) sql += ", sent INTEGER NOT NULL DEFAULT 0";
    sql += ")";
    return sql;
}

// There is no trailing semicolon because the migrations join these with ";" on both sides.
const char kIndexes[] = "CREATE INDEX records_ended ON records (ended_ms);"
                        "CREATE INDEX records_card_serial ON records (card_serial);"
                        "CREATE INDEX records_station ON records (station, ended_ms)";

} // namespace

const std::vector<const char*>& LocalMigrations() {
    // Static strings keep the c_str pointers valid for the life of the program. The stored version
    // counts the entries already applied, so a new schema is added by appending to the list.
    static const std::string v1 = createTable(true) + ";" + kIndexes +
                                  ";CREATE INDEX records_unsent ON records (sent) WHERE sent = 0";
    static const std::vector<const char*> migrations = {v1.c_str()};
    return migrations;
}

const std::vector<const char*>& LineMigrations() {
    static const std::string v1 = createTable(false) + ";" + kIndexes;
    static const std::vector<const char*> migrations = {v1.c_str()};
    return migrations;
}

} // namespace vorlane::record

namespace vorlane::record {

std::string WhereClause(const RecordFilter& f, bool postgres, std::vector<std::string>& params) {
    std::vector<std::string> conditions;
    auto placeholder = [&](const std::string& value) {
        params.push_back(value);
        return (postgres ? "$" : "?") + std::to_string(params.size());
    };
    // A zero sinceMs or untilMs means no bound. untilMs is exclusive.
    if (f.sinceMs) conditions.push_back("ended_ms >= " + placeholder(std::to_string(f.sinceMs)));
    if (f.untilMs) conditions.push_back("ended_ms < " + placeholder(std::to_string(f.untilMs)));
    if (f.station) conditions.push_back("station = " + placeholder(f.station));
    if (f.card) {
        // One parameter serves all three columns. Example: card "X" with sinceMs 1000 gives "
        // WHERE ended_ms >= ?1 AND (card_serial = ?2 OR card_cid = ?2 OR device = ?2)" and params
        // {"1000", "X"}.
        std::string p = placeholder(f.card);
        conditions.push_back("(card_serial = " + p + " OR card_cid = " + p + " OR device = " + p +
                             ")");
    }
    std::string where;
    for (size_t i = 0; i < conditions.size(); ++i)
        where += (i ? " AND " : " WHERE ") + conditions[i];
    return where;
}

} // namespace vorlane::record
